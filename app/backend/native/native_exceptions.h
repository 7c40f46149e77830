#pragma once

#include <QString>

#include <stdexcept>

namespace tolvic {

// The bridge was used before it started, or started twice.
class NativeBridgeStateException : public std::logic_error {
public:
    explicit NativeBridgeStateException(const QString &message)
        : std::logic_error(message.toStdString())
    {
    }
};

// The library could not be loaded or does not match this build.
class NativeLoadException : public std::runtime_error {
public:
    explicit NativeLoadException(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// The operation failed with the library's own error text, carried unchanged.
class NativeErrorException : public std::runtime_error {
public:
    explicit NativeErrorException(const QString &text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    {
    }
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

// The library panicked, or the arguments could not be encoded.
class NativePanicException : public std::runtime_error {
public:
    explicit NativePanicException(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// A result that does not follow the wire protocol.
class NativeProtocolException : public std::runtime_error {
public:
    explicit NativeProtocolException(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

} // namespace tolvic
