#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"
#include "ui/conversation/text_spans.h"

#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class MessageReads;
struct TextMessageWithMention;
class MessageRepository;

// The text row of a message and its mentions, sorted by start; `error` once the query failed.
struct TextMessageState {
    std::optional<TextMessage> textMessage;
    std::vector<TextMessageMention> mentions;
    bool error = false;
    bool operator==(const TextMessageState &) const = default;
};

// The text bubble's view model: follows the message's text row and mentions live while the
// bubble exists, and gives the text with its mention and link spans. A click on a link opens the
// link's normalised http(s) address through the system's URL handler.
class TextMessageViewModel : public ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool hasText READ hasText NOTIFY stateChanged)
    Q_PROPERTY(QString text READ text NOTIFY stateChanged)
    // Maps {start, end, kind ("mention" or "link")}, sorted and disjoint.
    Q_PROPERTY(QVariantList spans READ spans NOTIFY stateChanged)

public:
    explicit TextMessageViewModel(QObject *parent = nullptr);
    ~TextMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString messageId() const { return m_messageId; }
    // Taken once, before the bubble is complete.
    void setMessageId(const QString &id);
    // Starts the live query (QML does this when the bubble is complete).
    void start();

    const TextMessageState &state() const { return m_state; }
    bool isLoading() const { return !m_state.textMessage && !m_state.error; }
    bool hasText() const { return m_state.textMessage.has_value(); }
    QString text() const { return m_state.textMessage ? m_state.textMessage->text_ : QString(); }
    QVariantList spans() const;
    const std::vector<_SpanRange> &spanRanges() const { return m_spans; }

    // Opens the address of link span `index` (an index into `spans`); other indices do nothing.
    Q_INVOKABLE void openLink(int index);
    // The burn countdown reached zero: the message burns.
    Q_INVOKABLE void onExpired();

signals:
    void messageIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void onRows(std::vector<TextMessageWithMention> rows);
    void onError(std::exception_ptr error);

    QString m_messageId;
    bool m_started = false;
    TextMessageState m_state;
    std::vector<_SpanRange> m_spans;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_repository;
    LiveQuery m_query;
};

} // namespace tolvic
