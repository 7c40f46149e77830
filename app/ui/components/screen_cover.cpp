/*
 * Swallows key, shortcut and input method events for the whole program while covered, through an
 * event filter on the application object that setCovered installs and removes.
 */
#include "ui/components/screen_cover.h"

#include <QCoreApplication>
#include <QEvent>

namespace tolvic {

ScreenCover &ScreenCover::instance()
{
    static ScreenCover cover;
    return cover;
}

void ScreenCover::setCovered(bool covered)
{
    if (covered == m_covered)
        return;
    m_covered = covered;
    // Without an application object there is nothing to filter, but the flag and the signal still
    // follow.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        if (m_covered)
            application->installEventFilter(this);
        else
            application->removeEventFilter(this);
    }
    emit coveredChanged();
}

bool ScreenCover::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
        // Returning true ends the event's delivery here.
        return m_covered;
    default:
        return QObject::eventFilter(watched, event);
    }
}

} // namespace tolvic
