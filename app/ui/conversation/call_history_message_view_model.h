#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;

// The reason a call record shows: the stored reason normalised (trimmed, lower case, letters and
// digits only) and mapped onto the known outcomes; an empty reason reads the duration's outcome
// code (0 no answer, -1 busy, -2 rejected, -3 cancelled, else completed); "" for anything else.
QString callHistoryReasonForDisplay(const QString &reason, std::int64_t duration);
// The status line for a display reason, as the caller (sent by me) or the callee sees it.
QString callHistoryStatusLabel(const QString &reason, bool sentByMe);
// "Video call" / "Voice call", with " failed" for the reason "failed".
QString callHistoryTitleLabel(const QString &reason, bool isVideoCall);
// "1h 2m 3s", "2m 5s", "0s": whole hours, minutes and seconds of milliseconds; below 0 counts 0.
QString formatCallDuration(std::int64_t milliseconds);
// The reasons drawn in the error colour.
bool isCallFailureReason(const QString &reason);

// A call record: follows the message's call-history row and gives its title, status line and
// colours; the bubble burns the message when its countdown ends.
class CallHistoryMessageViewModel : public ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool isSentByMe READ isSentByMe WRITE setSentByMe NOTIFY displayChanged)
    Q_PROPERTY(bool hasRow READ hasRow NOTIFY displayChanged)
    Q_PROPERTY(bool isVideoCall READ isVideoCall NOTIFY displayChanged)
    Q_PROPERTY(bool isFailure READ isFailure NOTIFY displayChanged)
    Q_PROPERTY(bool isCompleted READ isCompleted NOTIFY displayChanged)
    Q_PROPERTY(QString title READ title NOTIFY displayChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY displayChanged)

public:
    explicit CallHistoryMessageViewModel(QObject *parent = nullptr);
    ~CallHistoryMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id);
    bool isSentByMe() const { return m_sentByMe; }
    void setSentByMe(bool sentByMe);
    void start();

    const std::optional<CallHistoryMessage> &callHistory() const { return m_row; }
    bool hasRow() const { return m_row.has_value(); }
    bool isVideoCall() const { return m_row && m_row->isVideoCall; }
    bool isFailure() const { return m_row && isCallFailureReason(reason()); }
    bool isCompleted() const { return m_row && reason() == QStringLiteral("completed"); }
    QString title() const;
    QString statusText() const;

    // The countdown of the "Call unavailable" bubble ended: the message burns.
    Q_INVOKABLE void onExpired();

signals:
    void messageIdChanged();
    void displayChanged();

protected:
    void onClose() override;

private:
    QString reason() const;

    QString m_messageId;
    bool m_sentByMe = false;
    bool m_started = false;
    std::optional<CallHistoryMessage> m_row;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    LiveQuery m_query;
};

} // namespace tolvic
