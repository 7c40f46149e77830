/*
 * Keeps the toasts as rows of a list model and closes each by a timer. show() either restarts the
 * timer of an identical toast or appends a row with a new id; the timer later calls dismiss() with
 * that id, the same path a manual dismissal takes. Rows shift as toasts go, so ids rather than
 * rows tie a timer to its toast.
 */
#include "ui/components/toast_host.h"

#include "backend/async/clock.h"

#include <QPointer>
#include <QTimer>

namespace tolvic {

namespace {

// The guarded pointer turns null when the host is destroyed, so active() never returns a dangling
// host.
QPointer<ToastHost> &activeHost()
{
    static QPointer<ToastHost> host;
    return host;
}

QString titleOf(ToastHost::Kind kind)
{
    return kind == ToastHost::Success ? QStringLiteral("Success") : QStringLiteral("Error");
}

} // namespace

ToastHost::ToastHost(QObject *parent)
    : QAbstractListModel(parent)
    , m_clock(&Clock::system())
{
}

ToastHost::~ToastHost() = default;

ToastHost *ToastHost::active()
{
    return activeHost().data();
}

void ToastHost::makeActive()
{
    activeHost() = this;
}

// Only the address is kept, so the clock must outlive its use here. Timers already started stay on
// the clock that started them.
void ToastHost::setClock(Clock &clock)
{
    m_clock = &clock;
}

void ToastHost::setAutoCloseMs(int ms)
{
    // A new duration applies to timers started from now on; toasts on screen keep the one they
    // began with.
    if (ms == m_autoCloseMs)
        return;
    m_autoCloseMs = ms;
    emit autoCloseMsChanged();
}

std::unique_ptr<TimerHandle> ToastHost::closingTimer(int id)
{
    // A timer callback, not async work: a dismissed toast's timer lives on briefly (see dismiss()).
    QPointer<ToastHost> self(this);
    return m_clock->startTimer(std::chrono::milliseconds(m_autoCloseMs), false, [self, id] {
        if (self)
            self->dismiss(id);
    });
}

void ToastHost::show(Kind kind, const QString &message)
{
    for (auto &toast : m_toasts) {
        if (toast.kind == kind && toast.message == message) {
            // Already on screen: it stays, for the full time from now.
            toast.closing = closingTimer(toast.id);
            return;
        }
    }
    const int row = static_cast<int>(m_toasts.size());
    // Ids only count up, so a late timer cannot close a newer toast that took over the row.
    const int id = m_nextId++;
    beginInsertRows({}, row, row);
    m_toasts.push_back(Toast{id, kind, message, closingTimer(id)});
    endInsertRows();
    emit countChanged();
}

// An id that is no longer on screen matches no row and nothing is emitted, so a second dismissal
// is harmless.
void ToastHost::dismiss(int id)
{
    for (std::size_t row = 0; row < m_toasts.size(); ++row) {
        if (m_toasts[row].id != id)
            continue;
        beginRemoveRows({}, int(row), int(row));
        // The timer may be what called: it is destroyed once control is back in the event loop
        // (should it fire before, it finds no toast).
        std::shared_ptr<TimerHandle> closing = std::move(m_toasts[row].closing);
        m_toasts.erase(m_toasts.begin() + std::ptrdiff_t(row));
        endRemoveRows();
        emit countChanged();
        // The lambda's copy of the pointer holds the handle until the event loop runs it. It is a
        // shared pointer so that the lambda can be copied.
        if (closing)
            QTimer::singleShot(0, this, [closing] {});
        return;
    }
}

QString ToastHost::messageAt(int row) const
{
    return row >= 0 && row < rowCount() ? m_toasts[std::size_t(row)].message : QString();
}

QString ToastHost::titleAt(int row) const
{
    return row >= 0 && row < rowCount() ? titleOf(m_toasts[std::size_t(row)].kind) : QString();
}

int ToastHost::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows exist only under the invalid root index.
    return parent.isValid() ? 0 : static_cast<int>(m_toasts.size());
}

QVariant ToastHost::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto &toast = m_toasts[std::size_t(index.row())];
    switch (role) {
    case TitleRole:
        return titleOf(toast.kind);
    case MessageRole:
        return toast.message;
    case KindRole:
        return toast.kind;
    case IdRole:
        return toast.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> ToastHost::roleNames() const
{
    return {{TitleRole, "title"}, {MessageRole, "message"}, {KindRole, "kind"}, {IdRole, "toastId"}};
}

} // namespace tolvic
