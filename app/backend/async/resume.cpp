/*
 * Queues the resume on the QCoreApplication object, whose thread's event loop later runs it.
 */
#include "backend/async/resume.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tolvic {

void resumeFromEventLoop(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace tolvic
