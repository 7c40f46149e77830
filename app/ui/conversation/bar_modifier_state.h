#pragma once

#include "backend/async/clock.h"

#include <QDateTime>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>

namespace tolvic {

// The burn indicator's countdown: whole seconds from now to `burnAt` on the screens' clock,
// ticking each second while above zero, `expired` emitted once per `burnAt` when it reaches zero
// (at once when `burnAt` has passed already). A read-once message, or one not opened yet (no
// `burnAt`), shows no countdown and never expires from here. The timer stops with the view.
class BarModifierState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QDateTime burnAt READ burnAt WRITE setBurnAt NOTIFY burnAtChanged)
    Q_PROPERTY(bool isReadOnce READ isReadOnce WRITE setReadOnce NOTIFY isReadOnceChanged)
    Q_PROPERTY(int remaining READ remaining NOTIFY remainingChanged)
    Q_PROPERTY(QString remainingText READ remainingText NOTIFY remainingChanged)
    Q_PROPERTY(bool ticking READ ticking NOTIFY remainingChanged)

public:
    explicit BarModifierState(QObject *parent = nullptr);
    ~BarModifierState() override;

    void classBegin() override {}
    // Counting starts once the view is complete (its expiry handler connected).
    void componentComplete() override;

    QDateTime burnAt() const { return m_burnAt; }
    void setBurnAt(const QDateTime &burnAt);
    bool isReadOnce() const { return m_isReadOnce; }
    void setReadOnce(bool readOnce);
    int remaining() const { return int(m_remaining); }
    QString remainingText() const;
    bool ticking() const { return m_timer != nullptr; }

signals:
    void burnAtChanged();
    void isReadOnceChanged();
    void remainingChanged();
    // The countdown reached zero (once per burnAt).
    void expired();

private:
    void synchronise();

    QDateTime m_burnAt;
    bool m_isReadOnce = false;
    std::int64_t m_remaining = 0;
    bool m_expiredCalled = false;
    bool m_complete = false;
    std::unique_ptr<TimerHandle> m_timer;
};

} // namespace tolvic
