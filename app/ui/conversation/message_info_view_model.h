#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QList>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tolvic {

class MessageReads;

struct MessageRecipientDeviceStatus {
    QString label;
    MessageRecipientStatus status = MessageRecipientStatus::idle;
    bool operator==(const MessageRecipientDeviceStatus &) const = default;
};

// One recipient user: the overall status and each of the user's devices.
struct MessageRecipientUserStatus {
    QString name;
    MessageRecipientStatus status = MessageRecipientStatus::idle;
    QList<MessageRecipientDeviceStatus> devices;
    // Whose row it is: the dialog keeps a row open across updates by it.
    QString userId;
    bool operator==(const MessageRecipientUserStatus &) const = default;
};

struct MessageInfoState {
    QList<MessageRecipientUserStatus> recipients;
    bool operator==(const MessageInfoState &) const = default;
};

// Who has received and read one of the user's own messages, per recipient user and device,
// following the message's recipient rows live while the dialog is open. `messageId` is fixed
// when the view model is complete.
class MessageInfoViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    // Maps {name, status, statusText, devices: [{label, status, statusText}]}; status is a
    // MessageRecipientStatus index (idle 0, read 1, delivered 2, failed 3).
    Q_PROPERTY(QVariantList recipients READ recipientEntries NOTIFY stateChanged)

public:
    explicit MessageInfoViewModel(QObject *parent = nullptr);
    ~MessageInfoViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id);
    const MessageInfoState &state() const { return m_state; }
    QVariantList recipientEntries() const;

    // "Pending", "Read", "Delivered", "Failed".
    static QString statusText(MessageRecipientStatus status);
    // read when any device read it, else delivered when any has it, else failed when any failed, else idle.
    static MessageRecipientStatus _aggregateStatus(const QList<MessageRecipientDeviceStatus> &devices);
    // The list for one result of the recipient rows, with the user and device rows read for it.
    // Rows still idle for a device that has been removed are left out, and so is a user left
    // with no row.
    static QList<MessageRecipientUserStatus> buildRecipients(const std::vector<MessageRecipient> &rows, const std::vector<User> &users,
                                                             const std::vector<UserDevice> &devices);

signals:
    void messageIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void _subscribe();
    void _onRecipientsUpdated(std::vector<MessageRecipient> rows);

    QString m_messageId;
    bool m_complete = false;
    MessageInfoState m_state;
    std::shared_ptr<MessageReads> m_reads;
    LiveQuery m_subscription;
    int m_update = 0;
};

} // namespace tolvic
