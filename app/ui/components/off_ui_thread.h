#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <utility>

namespace tolvic {

// Runs `work` on the thread pool and hands its result to `done` on the UI thread, unless
// `receiver` is gone by then. `work` must touch nothing the UI thread changes meanwhile: give it
// copies (implicitly shared values are safe).
template<typename R>
void runOffUiThread(QObject *receiver, std::function<R()> work, std::function<void(R)> done)
{
    QPointer<QObject> guard(receiver);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<R>(work());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, result, done = std::move(done)]() {
                if (guard)
                    done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

} // namespace tolvic
