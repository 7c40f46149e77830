/*
 * Looks up a user's name for a label once: componentComplete starts a detached read for the sender
 * id set by then, and nameChanged follows when a user is found.
 */
#include "ui/conversation/sender_name.h"

#include "backend/async/detached.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"

namespace tolvic {

SenderName::SenderName(QObject *parent)
    : QObject(parent)
{
}

void SenderName::setSenderId(const QString &id)
{
    if (id == m_senderId)
        return;
    m_senderId = id;
    emit senderIdChanged();
}

void SenderName::componentComplete()
{
    if (m_read)
        return;
    // Set before the checks below, so even a completion with an empty id or no repository uses up
    // the single read.
    m_read = true;
    const auto users = ServiceRegistry::instance().tryFind<UserRepository>();
    if (!users || m_senderId.isEmpty())
        return;
    startDetached(
        this,
        [this, users]() -> GuardedTask {
            QCoro::Task<std::optional<User>> reading = users->getUser(m_senderId).getSingleOrNull();
            const std::optional<User> user = co_await std::move(reading);
            if (!user)
                co_return;
            m_name = user->firstName + QLatin1Char(' ') + user->lastName;
            emit nameChanged();
        },
        QStringLiteral("Unable to read the sender's name"));
}

} // namespace tolvic
