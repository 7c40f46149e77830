#pragma once

#include "backend/e2ee/pre_key_server.h"
#include "backend/repository/session/user_session.h"

namespace tolvic {

// The pre-key operations through the authenticated client of one sign-in, bound when made; once
// the sign-in's scope is closed every call fails with ScopeClosedException.
class GraphQLPreKeyServer : public PreKeyServer {
public:
    explicit GraphQLPreKeyServer(UserSession session);

    QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) override;
    QCoro::Task<> replacePreKey(QString reservedById, QString newKey) override;

private:
    UserSession m_session;
};

} // namespace tolvic
