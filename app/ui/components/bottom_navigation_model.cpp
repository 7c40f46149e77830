/*
 * Keeps a navigation bar's unread count and current item, and turns taps into route changes. The
 * constructor subscribes to the registered count source, whose emissions reach acceptCounts and so
 * the badge. A tap goes the other way, through routeFor to the navigator. select leaves
 * m_currentIndex as it is, so setCurrentIndex has to be called separately once the screen has
 * changed.
 */
#include "ui/components/bottom_navigation_model.h"

#include "backend/navigator.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"

#include <QPointer>

namespace tolvic {

BottomNavigationModel::BottomNavigationModel(QObject *parent)
    : QObject(parent)
{
    const std::shared_ptr<CountSource> source = ServiceRegistry::instance().tryFind<CountSource>();
    if (source && *source) {
        // A callback, not async work: the count source may call it after this model went.
        QPointer<BottomNavigationModel> self(this);
        // The handle is kept in a member, so this model's hold on the subscription ends with the
        // model.
        m_subscription = (*source)([self](QList<int> counts) {
            if (self)
                self->acceptCounts(counts);
        });
    }
}

BottomNavigationModel::~BottomNavigationModel() = default;

BottomNavigationModel::CountSource BottomNavigationModel::watchingCount(std::function<std::optional<CountQuery>()> total)
{
    return [total = std::move(total)](std::function<void(QList<int>)> onCounts) -> std::shared_ptr<void> {
        const std::optional<CountQuery> query = total();
        if (!query)
            return nullptr;
        // The shared_ptr<void> hides the LiveQuery's type but still destroys it as one, so
        // releasing the handle ends the watch.
        return std::make_shared<LiveQuery>(query->watchSingle([onCounts](std::int64_t count) { onCounts(QList<int>{int(count)}); }));
    };
}

QString BottomNavigationModel::badgeTextFor(int count)
{
    if (count <= 0)
        return {};
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

QString BottomNavigationModel::routeFor(int index)
{
    switch (index) {
    case 0:
        return QStringLiteral("/messages");
    case 1:
        return QStringLiteral("/contacts");
    case 2:
        return QStringLiteral("/settings");
    default:
        return {};
    }
}

void BottomNavigationModel::setCurrentIndex(int index)
{
    if (index == m_currentIndex)
        return;
    m_currentIndex = index;
    emit currentIndexChanged();
}

void BottomNavigationModel::acceptCounts(const QList<int> &counts)
{
    // From 0, the list 3, 3, 5 emits two signals and ends at 5.
    for (int count : counts) {
        if (count == m_unreadCount)
            continue;
        m_unreadCount = count;
        emit unreadCountChanged();
    }
}

void BottomNavigationModel::select(int index)
{
    const QString route = routeFor(index);
    if (index == m_currentIndex || route.isEmpty())
        return;
    // A navigator that was set wins over the registered one; with neither, the tap does nothing.
    auto navigator = m_navigator ? m_navigator : ServiceRegistry::instance().tryFind<Navigator>();
    if (navigator)
        navigator->replaceAll(route);
}

void BottomNavigationModel::setNavigator(std::shared_ptr<Navigator> navigator)
{
    m_navigator = std::move(navigator);
}

} // namespace tolvic
