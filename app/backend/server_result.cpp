/*
 * Turns failed server operations into exceptions and user texts, and tells whether a token still
 * has enough time left. throwOperationFailure looks at the transport failure first and then at the
 * first GraphQL error, whose "#logout" marker also starts a sign-out through the registered
 * SignOutHandler. friendlyErrorMessage maps an exception to the text to show by its type, then by
 * known phrases in what().
 */
#include "backend/server_result.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "backend/utils/base64.h"

#include <QStringList>

#include <cstdint>
#include <limits>

namespace tolvic {

QString trimBackendPrefix(const QString &text)
{
    const auto at = text.indexOf(QStringLiteral("---"));
    if (at < 0)
        return text.trimmed();
    // Skips the three dashes themselves: in "E1--- Not found" they start at 2, so mid(5) gives "
    // Not found", trimmed to "Not found".
    return text.mid(at + 3).trimmed();
}

namespace {

// Our own transport failures are known by type, other exceptions only by their wording. The text
// is lower-cased before the search, so a phrase added to the list must be in lower case to match.
bool isConnectivityFailure(const std::exception &error)
{
    if (dynamic_cast<const TransportException *>(&error))
        return true;
    const QString text = QString::fromUtf8(error.what()).toLower();
    static const QStringList phrases{
        QStringLiteral("failed host lookup"),
        QStringLiteral("connection refused"),
        QStringLiteral("connection closed"),
        QStringLiteral("network is unreachable"),
    };
    for (const auto &phrase : phrases) {
        if (text.contains(phrase))
            return true;
    }
    return false;
}

const QString kNoInternet = QStringLiteral("No internet connection. Please check your connection and try again.");

std::optional<QString> textAt(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QCoro::Task<> runLogout(std::shared_ptr<SignOutHandler> handler)
{
    // The frame holds the handler: the sign-out may unregister it before this finishes.
    QCoro::Task<> logout = handler->logout();
    co_await std::move(logout);
}

// The sign-out runs detached: throwOperationFailure does not wait for it and goes on to throw its
// GraphQLException.
void startLogout()
{
    auto handler = ServiceRegistry::instance().tryFind<SignOutHandler>();
    if (!handler) {
        logger().w(QStringLiteral("Sign-out requested by the server, but no SignOutHandler is registered"));
        return;
    }
    startDetached(runLogout(std::move(handler)), QStringLiteral("Error while logging out"));
}

// Whether the expiry `exp` (seconds since the epoch) lies after `thresholdMs`. An expiry too large
// for milliseconds in 64 bits is simply later; nothing here may overflow.
bool expiresAfter(const nlohmann::json &exp, qint64 thresholdMs)
{
    constexpr qint64 kMaxSeconds = std::numeric_limits<qint64>::max() / 1000;
    constexpr qint64 kMinSeconds = std::numeric_limits<qint64>::min() / 1000;
    // The unsigned case must come first, because is_number_integer() is also true for unsigned
    // values; one above the signed range would then be read as a wrong signed number.
    if (exp.is_number_unsigned()) {
        const auto seconds = exp.get<std::uint64_t>();
        // The limit is tested before the cast and the multiplication, so both see only values that
        // fit. kMaxSeconds is 9223372036854775; one second more would overflow as milliseconds.
        return seconds > std::uint64_t(kMaxSeconds) || qint64(seconds) * 1000 > thresholdMs;
    }
    if (exp.is_number_integer()) {
        const auto seconds = exp.get<std::int64_t>();
        if (seconds > kMaxSeconds)
            return true;
        if (seconds < kMinSeconds)
            return false;
        return seconds * 1000 > thresholdMs;
    }
    // What remains is a floating-point expiry such as 1700000000.5, compared as double so that a
    // huge value is not forced into an integer.
    return exp.get<double>() * 1000.0 > double(thresholdMs);
}

} // namespace

QString friendlyErrorMessage(const std::exception &error)
{
    // NetworkException does not derive from TransportException, so isConnectivityFailure would not
    // know it by type.
    if (dynamic_cast<const NetworkException *>(&error))
        return kNoInternet;
    if (isConnectivityFailure(error))
        return kNoInternet;
    if (auto *graphQl = dynamic_cast<const GraphQLException *>(&error))
        return graphQl->message();
    return QString::fromUtf8(error.what());
}

// An exception_ptr cannot be inspected directly, so it is rethrown to recover the type. The
// pointer must not be null, as std::rethrow_exception requires.
QString friendlyErrorMessage(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return friendlyErrorMessage(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool isTokenValid(const QString &token)
{
    return isTokenValid(token, Clock::system());
}

bool isTokenValid(const QString &token, const Clock &clock)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    // The payload is the second part, but a token needs at least three (header, payload,
    // signature) to be read at all.
    if (parts.size() <= 2) {
        logger().d(QStringLiteral("Spliting token failed! Length: %1").arg(parts.size()));
        return false;
    }
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(stringFromBase64(parts.at(1)).toStdString());
    } catch (const std::exception &) {
        // A corrupt token is treated as expired; the caller refreshes or signs out.
        logger().d(QStringLiteral("Token payload is not a base64 JSON object"));
        return false;
    }
    if (!payload.is_object())
        return false;
    auto exp = payload.find("exp");
    if (exp == payload.end() || exp->is_null() || !exp->is_number())
        return false;
    // The margin keeps a token from expiring while it is in use. With the clock at 1000 s the
    // threshold is 1120000 ms: an "exp" of 1120 is refused, 1121 passes.
    const qint64 thresholdMs = clock.nowUtc().toMSecsSinceEpoch() + 120 * 1000;
    return expiresAfter(*exp, thresholdMs);
}

namespace detail {

void throwOperationFailure(const OperationException &failure)
{
    // A transport failure takes precedence: the throw below means that GraphQL errors in the same
    // result are not looked at, nor is their "#logout" marker.
    if (failure.linkException) {
        const auto &link = *failure.linkException;
        const QString underlying = describeException(link.originalException);
        logger().e(QStringLiteral("Error during query"), underlying, link.originalStackTrace);
        throw NetworkException(link.originalException ? underlying : QStringLiteral("Network Error!"));
    }
    // Neither kind of failure is present, so dataOrThrow continues and returns the parsed data as
    // it stands.
    if (failure.graphqlErrors.empty())
        return;
    const GraphQLError &first = failure.graphqlErrors.front();
    const nlohmann::ordered_json extensions = first.extensions.value_or(nlohmann::ordered_json::object());
    // Without a text under extensions.message the error's own message stands in.
    const QString message = textAt(extensions, "message").value_or(first.message);
    const std::optional<QString> reason = textAt(extensions, "reason");
    const auto marker = QStringLiteral("#logout");
    // The marker is searched in the untrimmed message, since trimBackendPrefix may cut it off:
    // "#LOGOUT --- Session expired" starts the sign-out and still shows only "Session expired".
    if (message.toLower().contains(marker) || (reason && reason->toLower().contains(marker)))
        startLogout();
    throw GraphQLException(trimBackendPrefix(message));
}

} // namespace detail

} // namespace tolvic
