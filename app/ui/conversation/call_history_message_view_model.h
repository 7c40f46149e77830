#pragma once

#include "backend/database/tables.h"
#include "ui/conversation/message_row_view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>

namespace tolvic {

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
class CallHistoryMessageViewModel : public tolvic::MessageRowViewModel {
    Q_OBJECT
    QML_ELEMENT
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

    bool isSentByMe() const { return m_sentByMe; }
    void setSentByMe(bool sentByMe);

    const std::optional<CallHistoryMessage> &callHistory() const { return m_row; }
    bool hasRow() const { return m_row.has_value(); }
    bool isVideoCall() const { return m_row && m_row->isVideoCall; }
    bool isFailure() const { return m_row && isCallFailureReason(reason()); }
    bool isCompleted() const { return m_row && reason() == QStringLiteral("completed"); }
    QString title() const;
    QString statusText() const;

signals:
    void displayChanged();

protected:
    LiveQuery watch(MessageReads &reads) override;

private:
    QString reason() const;

    bool m_sentByMe = false;
    std::optional<CallHistoryMessage> m_row;
};

} // namespace tolvic
