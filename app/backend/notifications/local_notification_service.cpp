/*
 * Limits how often toasts appear and turns clicks on them into navigation. A toast leaves with a
 * payload naming its conversation; that payload returns through the handler set in init(), or as
 * the launch payload, and handlePayload() stores the conversation as pending.
 * processPendingNavigation() then opens it, or keeps it while there is no view yet, so it has to
 * be called again once the first screen exists.
 */
#include "backend/notifications/local_notification_service.h"

#include "backend/async/clock.h"
#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/notifications/notification_payload.h"
#include "backend/service_registry.h"

#include <algorithm>
#include <vector>

namespace tolvic {

namespace {

constexpr qint64 kGlobalGapMs = 2000;
constexpr qint64 kConversationGapMs = 8000;

std::shared_ptr<Navigator> registeredNavigator()
{
    return ServiceRegistry::instance().tryFind<Navigator>();
}

NotificationPlatform::Registration registration()
{
    return NotificationPlatform::Registration{QStringLiteral("Tolvic Desktop"), QStringLiteral("tolvic.desktop"),
                                              QStringLiteral("58666459-54f6-4b23-90b1-630f9f97f0fa")};
}

} // namespace

LocalNotificationServiceImpl::LocalNotificationServiceImpl(std::shared_ptr<NotificationPlatform> platform, Clock &clock,
                                                           NavigatorLookup navigator)
    : m_platform(std::move(platform))
    , m_clock(clock)
    , m_navigator(navigator ? std::move(navigator) : NavigatorLookup(&registeredNavigator))
{
}

QString LocalNotificationServiceImpl::payloadFor(const QString &conversationId)
{
    return notificationPayloadFor(conversationId);
}

QCoro::Task<> LocalNotificationServiceImpl::init()
{
    auto platform = m_platform;
    // The handler holds a bare `this`, so the service must outlive the platform's use of it. The
    // launch payload is read only after this has finished and takes the same path as a click.
    co_await platform->initialize(registration(), [this](const QString &payload) { handlePayload(payload); });
    if (const auto launch = platform->launchPayload())
        handlePayload(*launch);
}

// Checks both gaps and records the toast only when it is allowed, so a refused message does not
// lengthen the wait. After a toast for A at 0 ms, A at 5000 is refused, B at 5000 passes, and A at
// 8000 passes too, being 3000 after B. A gap of exactly the limit passes.
bool LocalNotificationServiceImpl::mayShow(const QString &conversationId, const QDateTime &now)
{
    if (m_lastShown && m_lastShown->msecsTo(now) < kGlobalGapMs)
        return false;
    const auto found = m_lastShownPerConversation.constFind(conversationId);
    if (found != m_lastShownPerConversation.constEnd() && found->msecsTo(now) < kConversationGapMs)
        return false;
    m_lastShown = now;
    m_lastShownPerConversation.insert(conversationId, now);
    // Forgets the oldest entry once there are 257. Recorded toasts lie at least 2 seconds apart,
    // so that entry is at least 512 seconds old and the 8-second rule no longer needs it.
    if (m_lastShownPerConversation.size() > kMaxRememberedConversations) {
        std::vector<std::pair<QDateTime, QString>> byTime;
        for (auto it = m_lastShownPerConversation.cbegin(); it != m_lastShownPerConversation.cend(); ++it)
            byTime.emplace_back(it.value(), it.key());
        std::sort(byTime.begin(), byTime.end());
        for (std::size_t i = 0; m_lastShownPerConversation.size() > kMaxRememberedConversations; ++i)
            m_lastShownPerConversation.remove(byTime[i].second);
    }
    return true;
}

QCoro::Task<> LocalNotificationServiceImpl::showIncomingMessageNotification(QString body, QString conversationId, QString title)
{
    const QDateTime now = m_clock.nowUtc();
    if (!mayShow(conversationId, now))
        co_return;
    // The remainder keeps the id within 0 to 2147483647, so it fits an int: 2147483650 ms gives 2.
    const int id = static_cast<int>(now.toMSecsSinceEpoch() % 2147483648LL);
    auto platform = m_platform;
    co_await platform->show(id, title, body, payloadFor(conversationId));
}

// An unreadable payload is logged and dropped, leaving an earlier pending conversation in place; a
// readable one replaces it, so the last click wins.
void LocalNotificationServiceImpl::handlePayload(const QString &payload)
{
    std::optional<QString> conversationId;
    try {
        conversationId = conversationOfNotificationPayload(payload);
    } catch (const NotificationPayloadError &error) {
        logger().e(QStringLiteral("Failed to parse notification payload"), error.text());
        return;
    }
    if (!conversationId)
        return;
    m_pendingConversation = conversationId;
    processPendingNavigation();
}

void LocalNotificationServiceImpl::processPendingNavigation()
{
    if (!m_pendingConversation || m_pendingConversation->isEmpty())
        return;
    // Taken out before the navigator is used, so a call back into this method during replaceAll()
    // finds nothing and does not navigate twice. Without a view it is put back.
    const QString conversationId = *m_pendingConversation;
    m_pendingConversation.reset();
    const auto navigator = m_navigator();
    if (!navigator || !navigator->hasCurrentView()) {
        m_pendingConversation = conversationId;
        return;
    }
    navigator->replaceAll(QStringLiteral("/messages"), conversationId);
    navigator->showAndFocusWindow();
}

} // namespace tolvic
