#pragma once

#include "backend/text_exception.h"
#include "tolvic_engine/tolvic_engine.h"

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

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

// A named channel to the host program over its engine's messenger (the standard method codec).
// A call on a channel that has no handler on the host side, or while no host has set its
// messenger, fails with MissingPluginException; an error answer throws PlatformException.
class MethodChannel {
public:
    explicit MethodChannel(QString name);

    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments) const;

    // The host sets its engine's messenger before it starts the application (nullptr: none).
    static void setMessenger(TolvicMessenger *messenger);
    static TolvicMessenger *messenger();

    const QString &name() const { return m_name; }

private:
    QString m_name;
};

} // namespace tolvic
