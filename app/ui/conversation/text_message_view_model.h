#pragma once

#include "backend/database/tables.h"
#include "ui/conversation/message_row_view_model.h"
#include "ui/conversation/text_spans.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace tolvic {

struct TextMessageWithMention;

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
class TextMessageViewModel : public tolvic::MessageRowViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool hasText READ hasText NOTIFY stateChanged)
    Q_PROPERTY(QString text READ text NOTIFY stateChanged)
    // Maps {start, end, kind ("mention" or "link")}, sorted and disjoint.
    Q_PROPERTY(QVariantList spans READ spans NOTIFY stateChanged)

public:
    explicit TextMessageViewModel(QObject *parent = nullptr);
    ~TextMessageViewModel() override;

    const TextMessageState &state() const { return m_state; }
    bool isLoading() const { return !m_state.textMessage && !m_state.error; }
    bool hasText() const { return m_state.textMessage.has_value(); }
    QString text() const { return m_state.textMessage ? m_state.textMessage->text_ : QString(); }
    QVariantList spans() const;
    const std::vector<_SpanRange> &spanRanges() const { return m_spans; }

    // Opens the address of link span `index` (an index into `spans`); other indices do nothing.
    Q_INVOKABLE void openLink(int index);

signals:
    void stateChanged();

protected:
    LiveQuery watch(MessageReads &reads) override;
    // Nothing to wait for: "Message unavailable".
    void onUnreadable() override;

private:
    void onRows(std::vector<TextMessageWithMention> rows);
    void onError(std::exception_ptr error);

    TextMessageState m_state;
    std::vector<_SpanRange> m_spans;
};

} // namespace tolvic
