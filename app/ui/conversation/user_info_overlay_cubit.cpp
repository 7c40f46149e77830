/*
 * Watches one user in the database and turns each delivery into a loading, loaded or error state.
 * QML sets the user id first, componentComplete then fixes it and starts the query, and onClose
 * cancels it.
 */
#include "ui/conversation/user_info_overlay_cubit.h"

#include "backend/logger.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/conversation_naming.h"

namespace tolvic {

UserInfoOverlayCubit::UserInfoOverlayCubit(QObject *parent)
    : ViewModel(parent)
    , m_users(ServiceRegistry::instance().tryFind<UserRepository>())
{
}

UserInfoOverlayCubit::~UserInfoOverlayCubit() = default;

void UserInfoOverlayCubit::onClose()
{
    m_subscription.cancel();
}

void UserInfoOverlayCubit::componentComplete()
{
    m_complete = true;
    // Started here and not in the constructor, because QML assigns otherUserId in between.
    watchUser();
}

void UserInfoOverlayCubit::setOtherUserId(const QString &id)
{
    // The query reads the id once when it starts, so a later id would no longer match the user
    // shown.
    if (m_complete || id == m_userId)
        return;
    m_userId = id;
    emit otherUserIdChanged();
}

QString UserInfoOverlayCubit::fullName() const
{
    // The qualified name selects the free function; unqualified, this member would hide it.
    return m_state.user ? tolvic::fullName(*m_state.user) : QString();
}

void UserInfoOverlayCubit::setState(UserInfoOverlayState state)
{
    emitState(this, m_state, std::move(state), &UserInfoOverlayCubit::stateChanged);
}

void UserInfoOverlayCubit::watchUser()
{
    m_subscription.cancel();
    if (!m_users) {
        // Without a repository no query will ever deliver, so the loading state has to be ended
        // here.
        setState(UserInfoOverlayState::failure(QStringLiteral("Unable to load user info.")));
        return;
    }
    m_subscription = m_users->getUser(m_userId).watchSingleOrNull(
        [this](std::optional<User> user) {
            // A missing row is an ordinary result, not a failure; the subscription stays active,
            // so a user delivered later replaces the message.
            if (!user) {
                setState(UserInfoOverlayState{false, std::nullopt, QStringLiteral("User not found.")});
                return;
            }
            setState(UserInfoOverlayState::loaded(std::move(*user)));
        },
        [this](std::exception_ptr error) {
            logger().e(QStringLiteral("Error while loading user info"), describeException(error));
            setState(UserInfoOverlayState::failure(QStringLiteral("Unable to load user info.")));
        });
}

} // namespace tolvic
