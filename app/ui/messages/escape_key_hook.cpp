/*
 * Watches the events of the whole application and turns a fresh press of Escape into one signal.
 * The filter sits on the application object from construction to destruction, and eventFilter
 * narrows each event down: a key press, Escape, the right window, nothing open that needs the key.
 * Returning false lets the event travel on, returning true ends its delivery.
 */
#include "ui/messages/escape_key_hook.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>

namespace tolvic {

EscapeKeyHook::EscapeKeyHook(QObject *parent)
    : QObject(parent)
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

EscapeKeyHook::~EscapeKeyHook()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void EscapeKeyHook::setOverlay(QQuickItem *overlay)
{
    if (overlay == m_overlay)
        return;
    m_overlay = overlay;
    emit overlayChanged();
}

void EscapeKeyHook::setBlocked(bool blocked)
{
    if (blocked == m_blocked)
        return;
    m_blocked = blocked;
    emit blockedChanged();
}

bool EscapeKeyHook::popupOpen() const
{
    // The pointer turns null when the overlay item is destroyed, so a layer that is gone counts as
    // no popup.
    if (!m_overlay)
        return false;
    const auto children = m_overlay->childItems();
    // The toasts stand on that layer too, beside the dialogs: they hold no keys.
    return std::any_of(children.begin(), children.end(), [](const QQuickItem *item) {
        return item->isVisible() && !(item->parent() && item->parent()->objectName() == QLatin1String("toasts"));
    });
}

bool EscapeKeyHook::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Escape || key->isAutoRepeat())
        return false;
    // The window sees the key first; its items are not asked again.
    auto *window = qobject_cast<QWindow *>(watched);
    // Without an overlay, or with one that is in no window, a press in any window is accepted.
    if (!window || (m_overlay && m_overlay->window() && window != m_overlay->window()))
        return false;
    if (m_blocked || popupOpen() || QGuiApplication::modalWindow())
        return false;
    emit escapePressed();
    return true;
}

} // namespace tolvic
