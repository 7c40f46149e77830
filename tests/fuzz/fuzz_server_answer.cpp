#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/type_failure.h"
#include "backend/logger.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include "support/recording_sign_out_handler.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

// Feeds arbitrary HTTP answer bodies to the client's answer reader and the resulting operation
// result (the sync events query) to dataOrThrow, as a request does.
// - Reading never fails; an answer that is not a GraphQL result is a link failure, which
//   dataOrThrow turns into NetworkException.
// - A non-empty "errors" list wins over data (which is dropped) and fails with GraphQLException.
// - Sign-out is requested once, and only when the first error's message (extensions.message, or
//   the error's own message without it) or extensions.reason holds "#logout" in any case.
// - Otherwise the data parses or fails with TypeFailure; no other exception leaves dataOrThrow.
namespace {

using tolvic::graphql::Json;

std::shared_ptr<tolvic::test::RecordingSignOutHandler> g_auth;

QString textAt(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Whether the answer's first error asks for sign-out, read straight from the JSON.
bool asksForSignOut(const Json &answer)
{
    const Json &error = answer["errors"][0];
    if (!error.is_object())
        return false;
    const auto extensions = error.find("extensions");
    const Json noExtensions = Json::object();
    const Json &ext = extensions != error.end() && extensions->is_object() ? *extensions : noExtensions;
    const auto extMessage = ext.find("message");
    const QString message = extMessage != ext.end() && extMessage->is_string() ? textAt(ext, "message") : textAt(error, "message");
    const auto marker = QStringLiteral("#logout");
    return message.toLower().contains(marker) || textAt(ext, "reason").toLower().contains(marker);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    tolvic::logger().setSink([](const tolvic::LogEvent &) {});
    g_auth = std::make_shared<tolvic::test::RecordingSignOutHandler>();
    tolvic::ServiceRegistry::instance().put<tolvic::SignOutHandler>(g_auth);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const Json answer = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    const bool isObject = !answer.is_discarded() && answer.is_object();
    const bool hasErrors = isObject && answer.contains("errors") && answer["errors"].is_array() && !answer["errors"].empty();

    auto raw = tolvic::GraphQLClient::readAnswer(body);
    if (!isObject && !(raw.exception && raw.exception->linkException))
        __builtin_trap();
    if (hasErrors && (raw.data || !raw.exception || raw.exception->graphqlErrors.size() != answer["errors"].size()))
        __builtin_trap();

    auto result =
        tolvic::graphql::toQueryResult<tolvic::Query$SyncEventsQuery>(std::move(raw), &tolvic::Options$Query$SyncEventsQuery::parse);
    const bool linkFailure = result.exception && result.exception->linkException;
    g_auth->logouts = 0;
    try {
        tolvic::dataOrThrow(std::move(result));
        if (hasErrors || linkFailure)
            __builtin_trap();
    } catch (const tolvic::NetworkException &) {
        if (!linkFailure)
            __builtin_trap();
    } catch (const tolvic::GraphQLException &) {
        if (!hasErrors)
            __builtin_trap();
    } catch (const tolvic::TypeFailure &) {
        if (hasErrors || linkFailure)
            __builtin_trap();
    }
    tolvic::test::drainEvents(1);
    if (g_auth->logouts != (hasErrors && asksForSignOut(answer) ? 1 : 0))
        __builtin_trap();
    return 0;
}
