#pragma once

#include "backend/sign_out_handler.h"

namespace tolvic::test {

// Counts sign-outs instead of performing them.
class RecordingSignOutHandler : public SignOutHandler {
public:
    int logouts = 0;
    QCoro::Task<> logout() override
    {
        ++logouts;
        co_return;
    }
};

} // namespace tolvic::test
