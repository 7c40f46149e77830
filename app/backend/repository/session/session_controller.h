#pragma once

#include "backend/repository/session/user_session.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class Database;
class SyncRepository;
class TaskScope;
class WsRepository;

// How SessionController::start runs.
struct SessionStartOptions {
    // Burns the opened read-once messages of every conversation once the client exists and
    // before any loop starts (the program's start does, a fresh sign-in does not).
    bool burnOpenedReadOnce = false;
    // Told the name of each step just before it runs.
    std::function<void(const QString &step)> onStep;
};

// The life of one sign-in's services. `start` makes the UserSession (the user's database, ids,
// the authenticated client and the sign-in's task scope), registers the database and the client
// and starts the signed-in loops through the interfaces registered in the ServiceRegistry;
// `stop` ends them again. One sign-in runs at a time. Held as a shared pointer.
class SessionController : public std::enable_shared_from_this<SessionController> {
public:
    SessionController();
    // `clock` gives the times the sign-in's message repository writes; it must outlive the controller.
    explicit SessionController(Clock &clock);
    ~SessionController();
    SessionController(const SessionController &) = delete;
    SessionController &operator=(const SessionController &) = delete;

    // The database of `userId` in the application-support directory, opened at its first use.
    static std::shared_ptr<Database> openUserDatabase(const QString &userId);

    using StartOptions = SessionStartOptions;

    // Starts the services of a sign-in whose ids and tokens are stored: registers `database`,
    // builds and registers the authenticated client, starts the full data sync (not awaited) in
    // the session's scope, then starts the sync loop, the realtime socket (each when registered),
    // the outgoing worker and the network listener (when registered), in this order, on the new
    // session. A sign-in still running is stopped first. When a step fails (the client cannot be
    // made, the burn of opened read-once messages fails, …) everything of the sign-in is undone as
    // stop() would (nothing stays registered or running, its scope is closed, the database closed)
    // and the failure reaches the caller.
    QCoro::Task<UserSession> start(QString userId, QString deviceId, std::shared_ptr<Database> database, std::shared_ptr<TaskScope> scope,
                                   StartOptions options = {});

    // Ends the running sign-in: asks its loops to stop (sync loop, then socket), closes its scope
    // and waits for its tasks, then closes the registered database and removes it and the
    // client from the registry. Without a running sign-in only the last steps run. Never fails:
    // a step that fails is logged and the next one runs.
    QCoro::Task<> stop();

    // The running sign-in, if any.
    std::optional<UserSession> current() const;

    // Called after each start has started everything (the program makes its call view model
    // there when none is registered).
    void setOnStarted(std::function<void()> onStarted) { m_onStarted = std::move(onStarted); }

    struct Running;

private:
    static QCoro::Task<UserSession> startIn(std::shared_ptr<SessionController> self, QString userId, QString deviceId,
                                            std::shared_ptr<Database> database, std::shared_ptr<TaskScope> scope, StartOptions options);
    static QCoro::Task<> stopIn(std::shared_ptr<SessionController> self);
    // Stops what `running` started and unregisters it; without one, only the registered database
    // and client go.
    static QCoro::Task<> tearDown(std::unique_ptr<Running> running);

    std::unique_ptr<Running> m_running;
    Clock *m_clock;
    std::function<void()> m_onStarted;
};

} // namespace tolvic
