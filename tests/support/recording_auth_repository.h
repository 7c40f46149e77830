#pragma once

#include "backend/repository/auth_repository.h"

#include <stdexcept>

namespace tolvic::test {

// Counts sign-outs instead of performing them; the other operations are not used by its callers
// and fail if called.
class RecordingAuthRepository : public AuthRepository {
public:
    int logouts = 0;
    QCoro::Task<> login(QString, QString) override { throw std::logic_error("login is not expected here"); co_return; }
    QCoro::Task<> logout() override
    {
        ++logouts;
        co_return;
    }
    QCoro::Task<> forgotPassword(QString) override { throw std::logic_error("forgotPassword is not expected here"); co_return; }
    QCoro::Task<> changePassword(QString, QString, QString) override
    {
        throw std::logic_error("changePassword is not expected here");
        co_return;
    }
};

} // namespace tolvic::test
