/*
 * Reserves and replaces one-time pre-keys on the server through GraphQL mutations. Both methods
 * look up the client, wrap their arguments in the generated option types, await the mutation and
 * pass the result through dataOrThrow. Only the reservation has an answer to convert, which
 * toReserved copies into the plain ReservedPreKey.
 */
#include "backend/e2ee/graphql_pre_key_server.h"

#include "backend/graphql/generated/pre_keys_graphql.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

namespace tolvic {

namespace {

Options$Mutation$ReservePreKeyMutation reserveOptions(const QString &deviceId)
{
    return Options$Mutation$ReservePreKeyMutation(Variables$Mutation$ReservePreKeyMutation(deviceId));
}

Options$Mutation$ReplacePreKeyMutation replaceOptions(const QString &reservedById, const QString &newKey)
{
    return Options$Mutation$ReplacePreKeyMutation(Variables$Mutation$ReplacePreKeyMutation(reservedById, newKey));
}

ReservedPreKey toReserved(const std::optional<Mutation$ReservePreKeyMutation> &data)
{
    // A reply can carry neither an error nor data; that is a failure too, since there would be no
    // key to open a session with.
    if (!data)
        throw TextException(QStringLiteral("The server answered the pre-key reservation without data"));
    const auto &reserved = data->reservePreKey();
    ReservedPreKey result;
    result.key = reserved.key();
    result.deviceId = reserved.deviceId();
    result.identityKey = reserved.identityKey();
    return result;
}

} // namespace

// The local `client` holds its share of the client until the reply is in, even if the registry
// entry changes meanwhile.
QCoro::Task<ReservedPreKey> GraphQLPreKeyServer::reservePreKey(QString deviceId)
{
    std::shared_ptr<GraphQLClient> client = ServiceRegistry::instance().find<GraphQLClient>();
    QueryResult<Mutation$ReservePreKeyMutation> result = co_await mutate$ReservePreKeyMutation(client, reserveOptions(deviceId));
    co_return toReserved(dataOrThrow(std::move(result)));
}

QCoro::Task<> GraphQLPreKeyServer::replacePreKey(QString reservedById, QString newKey)
{
    std::shared_ptr<GraphQLClient> client = ServiceRegistry::instance().find<GraphQLClient>();
    QueryResult<Mutation$ReplacePreKeyMutation> result =
        co_await mutate$ReplacePreKeyMutation(client, replaceOptions(reservedById, newKey));
    // The returned data is not needed, but the call must stay: it is what turns a failed mutation
    // into an exception for the caller.
    dataOrThrow(std::move(result));
}

} // namespace tolvic
