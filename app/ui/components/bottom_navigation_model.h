#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class CountQuery;
class Navigator;

// The state of the bottom navigation bar of the signed-in screens: which item is current, the
// unread count on the "Messages" badge, and the taps that switch screens.
class BottomNavigationModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadCountChanged)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY unreadCountChanged)
    Q_PROPERTY(bool badgeVisible READ badgeVisible NOTIFY unreadCountChanged)

public:
    // Delivers each emission of the total unread count (a list of counts) to the callback until
    // the returned handle is released. A bar is made by QML: it subscribes to the CountSource
    // registered in the service registry (the root view registers one), to none when there is none.
    using CountSource = std::function<std::shared_ptr<void>(std::function<void(QList<int>)>)>;

    explicit BottomNavigationModel(QObject *parent = nullptr);
    ~BottomNavigationModel() override;
    // A source that watches the count `total` gives when a bar subscribes (nothing while it gives
    // none): the signed-in user's total unread messages in the application.
    static CountSource watchingCount(std::function<std::optional<CountQuery>()> total);
    // "" below 1, the number below 100, "99+" from 100 on.
    static QString badgeTextFor(int count);
    // The route of item 0, 1 or 2; empty for any other index.
    static QString routeFor(int index);

    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    int unreadCount() const { return m_unreadCount; }
    QString badgeText() const { return badgeTextFor(m_unreadCount); }
    bool badgeVisible() const { return m_unreadCount > 0; }

    // Taking each count in turn; an equal count changes nothing.
    void acceptCounts(const QList<int> &counts);
    // A tap on item `index`: the current item and unknown indices do nothing; others replace
    // every open route by the item's route.
    Q_INVOKABLE void select(int index);
    void setNavigator(std::shared_ptr<Navigator> navigator);

signals:
    void currentIndexChanged();
    void unreadCountChanged();

private:
    int m_currentIndex = 0;
    int m_unreadCount = 0;
    std::shared_ptr<void> m_subscription;
    std::shared_ptr<Navigator> m_navigator;
};

} // namespace tolvic
