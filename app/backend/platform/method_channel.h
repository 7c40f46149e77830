#pragma once

#include "backend/text_exception.h"

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tolvic {

// The host answered a method call with an error.
class PlatformException : public TextException {
public:
    PlatformException(QString code, QString message, QVariant details = {})
        : TextException(QStringLiteral("PlatformException(%1, %2)").arg(code, message))
        , m_code(std::move(code))
        , m_message(std::move(message))
        , m_details(std::move(details))
    {
    }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// Nobody on the host side handles the channel.
class MissingPluginException : public TextException {
public:
    using TextException::TextException;
};

// A named channel to the host program. The host installs a handler per channel name; a call
// on a channel without one fails with MissingPluginException.
class MethodChannel {
public:
    using Handler = std::function<QVariant(const QString &method, const QVariant &arguments)>;

    explicit MethodChannel(QString name);

    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments) const;

    // Installs (or, with an empty handler, removes) the host side of a channel.
    static void setHostHandler(const QString &channel, Handler handler);

    const QString &name() const { return m_name; }

private:
    QString m_name;
};

} // namespace tolvic
