#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace tolvic {

// The transport failed: no server answer was produced.
class NetworkException : public std::runtime_error {
public:
    explicit NetworkException(QString message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The server answered with an error; `message` has the backend prefix cut off.
class GraphQLException : public std::runtime_error {
public:
    explicit GraphQLException(QString message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Failures of our own HTTP transport. friendlyErrorMessage recognises them by type.
class TransportException : public TextException {
public:
    using TextException::TextException;
};

class SocketException : public TransportException {
public:
    using TransportException::TransportException;
};

class TimeoutException : public TransportException {
public:
    using TransportException::TransportException;
};

// The answer began but came slower than the client's minimum rate and was abandoned. Holds the
// bytes received by then, so that a caller can use what arrived whole.
class SlowAnswerException : public TimeoutException {
public:
    SlowAnswerException(QString message, QByteArray received)
        : TimeoutException(std::move(message))
        , m_received(std::move(received))
    {
    }
    const QByteArray &received() const { return m_received; }

private:
    QByteArray m_received;
};

class HttpClientException : public TransportException {
public:
    using TransportException::TransportException;
};

// The server answered that the request is too large (HTTP 413): the same request is refused again.
class RequestTooLargeException : public HttpClientException {
public:
    using HttpClientException::HttpClientException;
};

// The server's answer grew past the client's limit; the request was cut off there. Holds the bytes
// received up to the limit, so that a caller can tell what the answer began with.
class AnswerTooLargeException : public TransportException {
public:
    AnswerTooLargeException(QString message, QByteArray received)
        : TransportException(std::move(message))
        , m_received(std::move(received))
    {
    }
    const QByteArray &received() const { return m_received; }

private:
    QByteArray m_received;
};

} // namespace tolvic
