#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <vector>

namespace tolvic {

// The transport failed before the server produced an answer.
struct LinkException {
    std::exception_ptr originalException; // may be empty
    QString originalStackTrace;
    // What had arrived of the answer's body when the link failed (empty when none began).
    QByteArray receivedAnswer;
};

struct GraphQLError {
    QString message;
    std::optional<nlohmann::ordered_json> extensions;
};

struct OperationException {
    std::optional<LinkException> linkException;
    std::vector<GraphQLError> graphqlErrors;
};

// What the GraphQL client delivers for one operation.
template<typename T>
struct QueryResult {
    std::optional<nlohmann::ordered_json> data; // raw data
    std::optional<T> parsedData;
    std::optional<OperationException> exception;
    // Set when the raw data did not have the operation's shape; dataOrThrow rethrows it.
    std::exception_ptr parseFailure;
    // The server's time of its answer (its Date header, to the second), for an answer from the
    // network that named one.
    std::optional<QDateTime> answeredAt;

    bool hasException() const { return exception.has_value(); }
};

} // namespace tolvic
