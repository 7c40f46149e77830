#pragma once

#include <QObject>
#include <QPointer>

namespace tolvic {

// Base of the screens' view models: a closed view model emits nothing and starts nothing.
// Work that awaits holds a QPointer to the view model and stops when it is gone.
// Subclasses name it with its namespace (`public tolvic::ViewModel`): Qt's type registrar finds a
// base class by the name as written, and only then do the QML tools know a view model's type.
class ViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool closed READ isClosed NOTIFY closedChanged)

public:
    explicit ViewModel(QObject *parent = nullptr);

    bool isClosed() const { return m_closed; }
    // Stops timers and subscriptions of the subclass; idempotent.
    Q_INVOKABLE void close();

signals:
    void closedChanged();

protected:
    // Called once by close() before the closed flag is set.
    virtual void onClose() {}

private:
    bool m_closed = false;
};

// Replaces `current` by `next` and emits `changed` when the two differ and the owner is open.
template<typename Owner, typename State, typename Signal>
void emitState(Owner *owner, State &current, State next, Signal changed)
{
    if (owner->isClosed() || next == current)
        return;
    current = std::move(next);
    emit(owner->*changed)();
}

} // namespace tolvic
