#pragma once

#include "backend/notifications/notification_platform.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class Navigator;

// Desktop notifications for incoming messages: never the content, at most one every 2 seconds
// and one every 8 seconds per conversation; a click opens the conversation.
class LocalNotificationService {
public:
    virtual ~LocalNotificationService() = default;
    virtual QCoro::Task<> init() = 0;
    virtual QCoro::Task<> showIncomingMessageNotification(QString body, QString conversationId, QString title) = 0;
    virtual void processPendingNavigation() = 0;
};

class LocalNotificationServiceImpl final : public LocalNotificationService {
public:
    using NavigatorLookup = std::function<std::shared_ptr<Navigator>()>;

    // The default lookup takes the registered Navigator.
    LocalNotificationServiceImpl(std::shared_ptr<NotificationPlatform> platform, Clock &clock, NavigatorLookup navigator = {});

    QCoro::Task<> init() override;
    QCoro::Task<> showIncomingMessageNotification(QString body, QString conversationId, QString title) override;
    void processPendingNavigation() override;

    // Click handling for a toast's payload, also for one handed over by a second start.
    void handlePayload(const QString &payload);

    static QString payloadFor(const QString &conversationId);
    // Whether the 8-second rule still remembers a toast for that conversation.
    bool remembers(const QString &conversationId) const { return m_lastShownPerConversation.contains(conversationId); }
    int rememberedCount() const { return static_cast<int>(m_lastShownPerConversation.size()); }
    static constexpr int kMaxRememberedConversations = 256;

private:
    bool mayShow(const QString &conversationId, const QDateTime &now);

    std::shared_ptr<NotificationPlatform> m_platform;
    Clock &m_clock;
    NavigatorLookup m_navigator;
    QHash<QString, QDateTime> m_lastShownPerConversation;
    std::optional<QDateTime> m_lastShown;
    std::optional<QString> m_pendingConversation;
};

} // namespace tolvic
