/*
 * Keeps a text bubble's state in step with its message's text row and mentions. Each delivery of
 * the live query is folded into a fresh state, and only a state that differs replaces the old one,
 * rebuilds the spans and notifies QML. Failures set a flag beside any text already shown, and
 * openLink resolves its index against the spans of the current state.
 */
#include "ui/conversation/text_message_view_model.h"

#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"

#include <QDesktopServices>
#include <QVariantMap>

#include <algorithm>

namespace tolvic {

TextMessageViewModel::TextMessageViewModel(QObject *parent)
    : MessageRowViewModel(parent)
{
}

TextMessageViewModel::~TextMessageViewModel() = default;

LiveQuery TextMessageViewModel::watch(MessageReads &reads)
{
    return reads.textWithMentionsOf(messageId())
        .watch([this](std::vector<TextMessageWithMention> rows) { onRows(std::move(rows)); },
               [this](std::exception_ptr error) { onError(error); });
}

void TextMessageViewModel::onUnreadable()
{
    onError(std::make_exception_ptr(std::runtime_error("Nobody is signed in")));
}

void TextMessageViewModel::onRows(std::vector<TextMessageWithMention> rows)
{
    if (isClosed())
        return;
    TextMessageState next;
    // Carried over, so an error once set stays set through later successful deliveries.
    next.error = m_state.error;
    // A row that cannot be read reaches onError instead.
    if (!rows.empty()) {
        // The first row supplies the text; the loop then takes a mention from each row that has
        // one, so a text without mentions still gets through.
        next.textMessage = rows.front().text;
        for (TextMessageWithMention &row : rows) {
            if (row.mention)
                next.mentions.push_back(std::move(*row.mention));
        }
        std::stable_sort(next.mentions.begin(), next.mentions.end(),
                         [](const TextMessageMention &a, const TextMessageMention &b) { return a.startIndex < b.startIndex; });
    }
    if (next == m_state)
        return;
    m_state = std::move(next);
    // Rebuilt before the signal, so that bindings reading `spans` and `text` on stateChanged get a
    // matching pair.
    m_spans = m_state.textMessage ? _buildTextSpans(m_state.textMessage->text_, m_state.mentions) : std::vector<_SpanRange>();
    emit stateChanged();
}

void TextMessageViewModel::onError(std::exception_ptr error)
{
    logger().e(QStringLiteral("Error while loading text message"), describeException(error));
    // Repeated failures are each logged, but only the first changes the state and notifies.
    if (isClosed() || m_state.error)
        return;
    m_state.error = true;
    emit stateChanged();
}

QVariantList TextMessageViewModel::spans() const
{
    QVariantList list;
    for (const _SpanRange &span : m_spans) {
        list.append(
            QVariantMap{{QStringLiteral("start"), span.start},
                        {QStringLiteral("end"), span.end},
                        {QStringLiteral("kind"), span.type == _SpanType::link ? QStringLiteral("link") : QStringLiteral("mention")}});
    }
    return list;
}

void TextMessageViewModel::openLink(int index)
{
    if (isClosed() || index < 0 || index >= int(m_spans.size()))
        return;
    const _SpanRange &span = m_spans[std::size_t(index)];
    if (span.type != _SpanType::link)
        return;
    const std::optional<QUrl> url = _normalizeUrl(span.url);
    if (url)
        QDesktopServices::openUrl(*url);
}

} // namespace tolvic
