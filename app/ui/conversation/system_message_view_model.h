#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"
#include "ui/conversation/message_item.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class UserRepository;

// A notice about the conversation (members, admins, cleared history, devices, screenshots,
// decryption failures): follows the message's system row and turns it into its text.
class SystemMessageViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(tolvic::MessageItem message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool hasText READ hasText NOTIFY textChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)

public:
    explicit SystemMessageViewModel(QObject *parent = nullptr);
    ~SystemMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    MessageItem message() const { return m_message; }
    void setMessage(const MessageItem &message);
    void start();

    bool hasText() const { return m_text.has_value(); }
    QString text() const { return m_text.value_or(QString()); }

    // The notice for a type: `sender` and `subject` are the full names of the message's sender
    // and of the subject user (none without a user row); `subjectIsMe` when the subject is the
    // signed-in user.
    static QString textFor(SystemMessageType type, const std::optional<QString> &sender, const std::optional<QString> &subject,
                           bool subjectIsMe);

    // Used by the running tasks.
    void takeText(int version, std::optional<QString> text);

signals:
    void messageChanged();
    void textChanged();

protected:
    void onClose() override;

private:
    void onRow(std::optional<SystemMessage> row);

    MessageItem m_message;
    bool m_started = false;
    int m_version = 0;
    std::optional<QString> m_text;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<UserRepository> m_users;
    QString m_me;
    LiveQuery m_query;
};

} // namespace tolvic
