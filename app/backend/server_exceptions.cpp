/*
 * Builds the exceptions for failed server operations, with message() keeping the bare text while
 * NetworkException puts a general sentence before it in what().
 */
#include "backend/server_exceptions.h"

namespace tolvic {

NetworkException::NetworkException(QString message)
    : std::runtime_error((QStringLiteral("Network error. Please try again later: ") + message).toStdString())
    , m_message(std::move(message))
{
}

GraphQLException::GraphQLException(QString message)
    : std::runtime_error(message.toStdString())
    , m_message(std::move(message))
{
}

} // namespace tolvic
