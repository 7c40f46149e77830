#include "backend/repository/e2ee/graphql_pre_key_server.h"

#include "backend/async/task_scope.h"
#include "backend/graphql/generated/pre_keys_graphql.h"
#include "backend/server_result.h"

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

GraphQLPreKeyServer::GraphQLPreKeyServer(UserSession session)
    : m_session(std::move(session))
{
}

QCoro::Task<ReservedPreKey> GraphQLPreKeyServer::reservePreKey(QString deviceId)
{
    const UserSession session = m_session;
    session.scope->throwIfClosed();
    Options$Mutation$ReservePreKeyMutation options = reserveOptions(deviceId);
    QueryResult<Mutation$ReservePreKeyMutation> result = co_await mutate$ReservePreKeyMutation(session.client, options);
    session.scope->throwIfClosed();
    co_return toReserved(dataOrThrow(std::move(result)));
}

QCoro::Task<> GraphQLPreKeyServer::replacePreKey(QString reservedById, QString newKey)
{
    const UserSession session = m_session;
    session.scope->throwIfClosed();
    Options$Mutation$ReplacePreKeyMutation options = replaceOptions(reservedById, newKey);
    QueryResult<Mutation$ReplacePreKeyMutation> result = co_await mutate$ReplacePreKeyMutation(session.client, options);
    session.scope->throwIfClosed();
    dataOrThrow(std::move(result));
}

} // namespace tolvic
