/*
 * Turns the results of a live query into passes that run one after another. The query's callback
 * only records a wake, in the counter or the coalescing signal that Options::wakes selects, and
 * run() takes the wakes out and awaits a pass for each. The callbacks hold the loop weakly while
 * run() holds it strongly, so the caller must keep the returned pointer until run() has started.
 */
#include "backend/repository/table_watch_loop.h"

#include "backend/async/detached.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/logger.h"

namespace tolvic {

TableWatchLoop::TableWatchLoop(UserSession session, Options options)
    : m_session(std::move(session))
    , m_options(std::move(options))
{
}

TableWatchLoop::~TableWatchLoop()
{
    stop();
}

std::shared_ptr<TableWatchLoop> TableWatchLoop::watch(UserSession session, Options options)
{
    std::shared_ptr<TableWatchLoop> loop(new TableWatchLoop(std::move(session), std::move(options)));
    if (loop->m_options.wakes == Wakes::eachCounted)
        loop->m_counted.listen();
    // A sign-in that is already over yields a stopped loop rather than null; m_stopped keeps run()
    // from making a pass on it.
    if (loop->m_session.scope->isClosed()) {
        loop->stop();
        return loop;
    }
    // Weak, because the loop owns the feed and the scope registration: a strong pointer in their
    // callbacks would let the loop keep itself alive.
    std::weak_ptr<TableWatchLoop> weak = loop;
    // The sign-in's end ends the loop, also when nobody stops it.
    loop->m_scopeClosing = loop->m_session.scope->onClose([weak] {
        if (const auto l = weak.lock())
            l->stop();
    });
    loop->m_feed = loop->m_session.database->watchRows(
        loop->m_options.watched,
        [weak](std::vector<QueryRow>) {
            if (const auto l = weak.lock())
                l->wake();
        },
        [weak](std::exception_ptr error) {
            const auto l = weak.lock();
            if (!l)
                return;
            logger().e(l->m_options.watchError, describeException(error));
            l->stop();
        });
    return loop;
}

detail::WakeAwaiter TableWatchLoop::nextWake()
{
    return m_options.wakes == Wakes::eachCounted ? m_counted.next() : m_coalesced.next();
}

QCoro::Task<> TableWatchLoop::run()
{
    // Keeps the loop alive across the waits, even if the other owners let go during a pass.
    const std::shared_ptr<TableWatchLoop> self = shared_from_this();
    for (;;) {
        auto next = nextWake();
        const bool woken = co_await next;
        // stop() may come after the wake but before this line, so the flag is checked too.
        if (!woken || m_stopped)
            break;
        std::exception_ptr failure;
        try {
            QCoro::Task<> pass = m_options.pass();
            co_await std::move(pass);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        if (!isOwnerGone(failure))
            logger().e(m_options.passError, describeException(failure));
        stop();
        break;
    }
}

void TableWatchLoop::wake()
{
    if (m_stopped)
        return;
    if (m_options.wakes == Wakes::eachCounted)
        m_counted.wake();
    else
        m_coalesced.wake();
}

void TableWatchLoop::stop()
{
    // Set first, so that wake() ignores whatever arrives during the steps below. This can run more
    // than once, as the destructor calls it again after an earlier stop.
    m_stopped = true;
    m_feed.cancel();
    m_counted.close();
    m_coalesced.close();
    m_scopeClosing.reset();
}

} // namespace tolvic
