#pragma once

#include "backend/e2ee/pre_key_server.h"

namespace tolvic {

// The pre-key operations through the signed-in GraphQL client, looked up in the service
// registry at each call.
class GraphQLPreKeyServer : public PreKeyServer {
public:
    QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) override;
    QCoro::Task<> replacePreKey(QString reservedById, QString newKey) override;
};

} // namespace tolvic
