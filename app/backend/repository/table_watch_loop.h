#pragma once

#include "backend/async/wake_counter.h"
#include "backend/async/wake_signal.h"
#include "backend/database/live_query.h"
#include "backend/database/query.h"
#include "backend/repository/session/user_session.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvic {

// The loop of the outgoing worker and of the attachment passes: a live query on the sign-in's
// database asks for one pass per result it delivers (its rows are not used), the passes run one
// at a time, and the loop ends at stop(), at the end of the sign-in (its scope closing), when the
// watch fails or when a pass fails (each logged with its own text). A pass whose owner is gone
// (it throws OwnerGoneException) ends the loop quietly.
class TableWatchLoop : public std::enable_shared_from_this<TableWatchLoop> {
public:
    // Wakes that come during a pass: each one more pass, or all of them one more.
    enum class Wakes { eachCounted, coalesced };

    struct Options {
        Query watched;
        Wakes wakes = Wakes::eachCounted;
        std::function<QCoro::Task<>()> pass;
        // Logged at error level when the watch fails or a pass fails; either ends the loop.
        QString watchError;
        QString passError;
    };

    // Starts watching at once (the first result asks for the first pass); run() runs the passes.
    static std::shared_ptr<TableWatchLoop> watch(UserSession session, Options options);
    ~TableWatchLoop();
    TableWatchLoop(const TableWatchLoop &) = delete;
    TableWatchLoop &operator=(const TableWatchLoop &) = delete;

    // Runs the passes until the loop ends; completes then.
    QCoro::Task<> run();
    // One more pass, as a change of the rows asks for.
    void wake();
    // Ends the loop after the pass it awaits; nothing more is watched.
    void stop();
    bool isStopped() const { return m_stopped; }

private:
    TableWatchLoop(UserSession session, Options options);
    detail::WakeAwaiter nextWake();

    UserSession m_session;
    Options m_options;
    WakeCounter m_counted;
    WakeSignal m_coalesced;
    LiveQuery m_feed;
    std::shared_ptr<void> m_scopeClosing;
    bool m_stopped = false;
};

} // namespace tolvic
