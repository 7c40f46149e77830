#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// The sender label's name: the user's first name, a space and last name (not trimmed), read once
// when the label is complete; empty while unknown or when no such user is stored. A later change
// of `senderId` does not read again.
class SenderName : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString senderId READ senderId WRITE setSenderId NOTIFY senderIdChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)

public:
    explicit SenderName(QObject *parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;

    QString senderId() const { return m_senderId; }
    void setSenderId(const QString &id);
    QString name() const { return m_name; }

signals:
    void senderIdChanged();
    void nameChanged();

private:
    QString m_senderId;
    QString m_name;
    bool m_read = false;
};

} // namespace tolvic
