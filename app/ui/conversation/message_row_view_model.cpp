/*
 * Ties a bubble to the row of one message: the id can change until start() succeeds, start() then
 * opens the query through the subclass's watch(), and closing cancels it. Burning runs apart from
 * this, as a detached task on the application object.
 */
#include "ui/conversation/message_row_view_model.h"

#include "backend/async/detached.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"

#include <QCoreApplication>

namespace tolvic {

void burnMessageInBackground(const std::shared_ptr<MessageRepository> &messages, const QString &messageId)
{
    if (!messages)
        return;
    // The task captures the repository pointer and the id by value, so it needs nothing of the
    // view model.
    startDetached(
        QCoreApplication::instance(), [messages, messageId]() -> GuardedTask { co_await messages->burnMessage(messageId); },
        QStringLiteral("Error while burning the message"));
}

MessageRowViewModel::MessageRowViewModel(QObject *parent)
    : ViewModel(parent)
    , m_reads(MessageReads::ofSignedInUser())
    , m_messages(ServiceRegistry::instance().tryFind<MessageRepository>())
{
}

MessageRowViewModel::~MessageRowViewModel() = default;

void MessageRowViewModel::onClose()
{
    m_query.cancel();
}

void MessageRowViewModel::setMessageId(const QString &id)
{
    if (m_started || id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void MessageRowViewModel::start()
{
    if (m_started || isClosed() || m_messageId.isEmpty())
        return;
    // Set before the reads are checked, so onUnreadable() too runs at most once and freezes the
    // id.
    m_started = true;
    if (!m_reads) {
        onUnreadable();
        return;
    }
    m_query = watch(*m_reads);
}

void MessageRowViewModel::onExpired()
{
    if (!isClosed())
        burnMessageInBackground(m_messages, m_messageId);
}

} // namespace tolvic
