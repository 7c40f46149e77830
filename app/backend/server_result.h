#pragma once

#include "backend/operation_result.h"
#include "backend/server_exceptions.h"

#include <QString>

#include <exception>
#include <optional>

namespace tolvic {

class Clock;

// Cuts everything up to and including the first "---" and trims the rest.
QString trimBackendPrefix(const QString &text);

// The text shown to the user for any failure.
QString friendlyErrorMessage(const std::exception_ptr &error);
QString friendlyErrorMessage(const std::exception &error);

// True when the token is a JWT whose "exp" lies more than 120 s in the future.
// A payload that is not base64 or not a JSON object answers false (logged at debug level).
bool isTokenValid(const QString &token);
bool isTokenValid(const QString &token, const Clock &clock);

namespace detail {
// Throws the failure the operation result stands for, or returns when it carries none.
void throwOperationFailure(const OperationException &failure);
} // namespace detail

// The transport failure of an operation's result (no answer, a cut or slow one, an HTTP status),
// or none.
template<typename T>
std::exception_ptr linkFailureOf(const QueryResult<T> &result)
{
    if (result.exception && result.exception->linkException)
        return result.exception->linkException->originalException;
    return {};
}

// The failure as an `E`, or nullptr when it is none or another.
template<typename E>
const E *failureAs(const std::exception_ptr &failure)
{
    if (!failure)
        return nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const E &e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// Turns an operation's result into its parsed data or NetworkException / GraphQLException.
// A "#logout" marker in the first server error's message or reason starts sign-out.
template<typename T>
std::optional<T> dataOrThrow(QueryResult<T> result)
{
    if (result.data) {
        if (result.parseFailure)
            std::rethrow_exception(result.parseFailure);
        return std::move(result.parsedData);
    }
    if (!result.exception)
        return std::move(result.parsedData);
    detail::throwOperationFailure(*result.exception);
    return std::move(result.parsedData);
}

} // namespace tolvic
