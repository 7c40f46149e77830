#pragma once

#include "backend/async/clock.h"
#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QDateTime>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;
class UserRepository;

// What a quote shows; empty (no message) hides both quote views.
struct QuotedMessageState {
    std::optional<Message> message;
    std::optional<QString> senderName;
    std::optional<QString> previewText;
    bool operator==(const QuotedMessageState &) const = default;
};

// Drives the quote header of a bubble and the reply strip above the composer: follows the
// quoted message's row and shows its sender and a one-line preview; empty when the message is
// gone, deleted or burnt, and at the moment a quoted burn-after-reading message burns. Only a
// message of `conversationId` is shown, and only what its reader may read: a protected message
// shows "Face recognition required" until the reader is verified, and an unopened
// burn-after-reading message of someone else only its card's title. A change of
// `quotedMessageId`, `conversationId` or `isFaceVerified` starts over with an empty state.
class QuotedMessageViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString quotedMessageId READ quotedMessageId WRITE setQuotedMessageId NOTIFY inputsChanged)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY inputsChanged)
    Q_PROPERTY(bool isFaceVerified READ isFaceVerified WRITE setFaceVerified NOTIFY inputsChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY stateChanged)
    // "Unknown" when the sender has no stored user row.
    Q_PROPERTY(QString senderName READ senderName NOTIFY stateChanged)
    // "Message" when there is none.
    Q_PROPERTY(QString previewText READ previewText NOTIFY stateChanged)

public:
    explicit QuotedMessageViewModel(QObject *parent = nullptr);
    ~QuotedMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString quotedMessageId() const { return m_quotedMessageId; }
    void setQuotedMessageId(const QString &id);
    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString &id);
    bool isFaceVerified() const { return m_isFaceVerified; }
    void setFaceVerified(bool verified);

    const QuotedMessageState &state() const { return m_state; }
    bool hasMessage() const { return m_state.message.has_value(); }
    QString senderName() const { return m_state.senderName.value_or(QStringLiteral("Unknown")); }
    QString previewText() const { return m_state.previewText.value_or(QStringLiteral("Message")); }

    // "Message deleted", "Message timed out" (timed out, or its burn time has come), or none.
    static std::optional<QString> unavailableQuotedMessagePreview(const Message &message, const QDateTime &nowUtc);
    // The one-line preview. `text` is the text of a text message's row when there is one.
    static QString _resolvePreviewText(const Message &message, bool isFaceVerified, const QString &signedInUserId,
                                       const std::optional<QString> &text, const QDateTime &nowUtc);

signals:
    void inputsChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void restart();
    void _load();
    void _syncMessage(std::optional<Message> row);
    void _scheduleExpiration(const Message &row, int generation);
    bool _isCurrentSync(int generation) const { return !isClosed() && generation == m_syncGeneration; }
    void emitEmpty(int generation);
    void setState(QuotedMessageState state);

    QString m_quotedMessageId;
    QString m_conversationId;
    bool m_isFaceVerified = false;
    bool m_complete = false;
    QuotedMessageState m_state;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    std::shared_ptr<UserRepository> m_users;
    LiveQuery m_subscription;
    std::unique_ptr<TimerHandle> m_expirationTimer;
    int m_syncGeneration = 0;
};

} // namespace tolvic
