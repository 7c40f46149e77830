#include "ui/conversation/text_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/database/database.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"

#include <QDesktopServices>
#include <QVariantMap>

#include <algorithm>

namespace tolvic {

TextMessageViewModel::TextMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    m_database = registry.tryFind<Database>();
    m_repository = registry.tryFind<MessageRepository>();
}

TextMessageViewModel::~TextMessageViewModel() = default;

void TextMessageViewModel::onClose()
{
    m_query.cancel();
}

void TextMessageViewModel::setMessageId(const QString &id)
{
    if (m_started || id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void TextMessageViewModel::componentComplete()
{
    start();
}

void TextMessageViewModel::start()
{
    if (m_started || isClosed())
        return;
    m_started = true;
    if (!m_database) {
        onError(std::make_exception_ptr(std::runtime_error("Nobody is signed in")));
        return;
    }
    const QString text = m_database->textMessages().selectColumns();
    const QString mention = m_database->textMessageMentions().selectColumns();
    const Query query(QStringLiteral("SELECT ") + text + QStringLiteral(", ") + mention
                          + QStringLiteral(" FROM text_message LEFT OUTER JOIN text_message_mention ON "
                                           "text_message_mention.\"text_message_id\" = text_message.\"id\" "
                                           "WHERE text_message.\"message_id\" = ?"),
                      {m_messageId});
    m_query = m_database->watchRows(
        query, [this](std::vector<QueryRow> rows) { onRows(std::move(rows)); }, [this](std::exception_ptr error) { onError(error); });
}

void TextMessageViewModel::onRows(std::vector<QueryRow> rows)
{
    if (isClosed())
        return;
    TextMessageState next;
    next.error = m_state.error;
    try {
        if (!rows.empty()) {
            next.textMessage = Table<TextMessage>::map(rows.front(), QStringLiteral("text_message"));
            for (const QueryRow &row : rows) {
                if (std::optional<TextMessageMention> mention = Table<TextMessageMention>::mapOrNull(row, QStringLiteral("text_message_mention")))
                    next.mentions.push_back(std::move(*mention));
            }
            std::stable_sort(next.mentions.begin(), next.mentions.end(),
                             [](const TextMessageMention &a, const TextMessageMention &b) { return a.startIndex < b.startIndex; });
        }
    } catch (...) {
        onError(std::current_exception());
        return;
    }
    if (next == m_state)
        return;
    m_state = std::move(next);
    m_spans = m_state.textMessage ? _buildTextSpans(m_state.textMessage->text_, m_state.mentions) : std::vector<_SpanRange>();
    emit stateChanged();
}

void TextMessageViewModel::onError(std::exception_ptr error)
{
    logger().e(QStringLiteral("Error while loading text message"), describeException(error));
    if (isClosed() || m_state.error)
        return;
    m_state.error = true;
    emit stateChanged();
}

QVariantList TextMessageViewModel::spans() const
{
    QVariantList list;
    for (const _SpanRange &span : m_spans) {
        list.append(QVariantMap{{QStringLiteral("start"), span.start},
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

void TextMessageViewModel::onExpired()
{
    if (isClosed() || !m_repository)
        return;
    QCoro::Task<bool> burning = m_repository->burnMessage(m_messageId);
    startDetached(
        [](QCoro::Task<bool> task) -> QCoro::Task<> { co_await std::move(task); }(std::move(burning)),
        QStringLiteral("Error while burning the message"));
}

} // namespace tolvic
