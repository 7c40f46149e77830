#pragma once

#include "backend/repository/auth_repository.h"

namespace tolvic::test {

// Counts sign-outs instead of performing them.
class RecordingAuthRepository : public AuthRepository {
public:
    int logouts = 0;
    QCoro::Task<> logout() override
    {
        ++logouts;
        co_return;
    }
};

} // namespace tolvic::test
