/*
 * Runs one open at a time for a burn-after-reading card. A click passes the guards, raises the
 * opening flag and awaits the repository in a detached task, which lowers the flag after success
 * or a logged failure.
 */
#include "ui/conversation/bar_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"

namespace tolvic {

BarMessageViewModel::BarMessageViewModel(QObject *parent)
    : ViewModel(parent)
    , m_repository(ServiceRegistry::instance().tryFind<MessageRepository>())
{
}

void BarMessageViewModel::setMessageId(const QString &id)
{
    if (id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void BarMessageViewModel::setOpening(bool opening)
{
    if (opening == m_opening)
        return;
    m_opening = opening;
    emit openingChanged();
}

void BarMessageViewModel::openBarMessage()
{
    if (isClosed() || m_opening || !m_repository || m_messageId.isEmpty())
        return;
    // Raised before the task starts, so a second click is turned away by the guard above until
    // this one ends.
    setOpening(true);
    startDetached(
        this,
        [this]() -> GuardedTask {
            try {
                QCoro::Task<> opening = m_repository->openBurnMessage(m_messageId);
                co_await std::move(opening);
            } catch (...) {
                // Rethrowing skips the setOpening(false) below, which would touch members of an
                // owner that no longer exists.
                if (isOwnerGone(std::current_exception()))
                    throw;
                logger().e(QStringLiteral("Failed to open the burn-after-reading message"), describeException(std::current_exception()));
            }
            setOpening(false);
        },
        QStringLiteral("Failed to open the burn-after-reading message"));
}

} // namespace tolvic
