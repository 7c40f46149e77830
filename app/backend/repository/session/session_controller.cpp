/*
 * Brings the services of one sign-in up and takes them down as a unit. A start builds the session,
 * fills a private record of its services step by step and hands that record to the controller once
 * the last step has run. A failed start and a stop both end in the same teardown, which takes
 * ownership of the record and closes the database after the work that uses it. The coroutine
 * bodies are static and take their arguments by value, so a suspended one does not depend on the
 * caller's variables.
 */
#include "backend/repository/session/session_controller.h"

#include "backend/app_config.h"
#include "backend/async/task_scope.h"
#include "backend/box/box_store.h"
#include "backend/database/database.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/prefs_token_store.h"
#include "backend/logger.h"
#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/repository/attachments/attachment_repository.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/messages/incoming_message_handler.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"

namespace tolvic {

// What teardown needs to end a sign-in. A member stays null until its step of the start is
// reached, so a half-finished start can be undone from the same record. `messages`,
// `conversations`, `users` and `attachments` are made for this sign-in and unregistered with it;
// `sync`, `ws` and `network` are borrowed from the registry and stay there for the next one.
struct SessionController::Running {
    UserSession session;
    std::shared_ptr<SyncRepository> sync;
    std::shared_ptr<WsRepository> ws;
    std::shared_ptr<MessageRepositoryImpl> messages;
    std::shared_ptr<ConversationRepository> conversations;
    std::shared_ptr<UserRepository> users;
    std::shared_ptr<NetworkListenerRepository> network;
    std::shared_ptr<AttachmentRepositoryImpl> attachments;
};

namespace {

// Awaits one service's stop; a failure is logged and goes no further.
template<typename Service>
QCoro::Task<> stopLogged(std::shared_ptr<Service> service, QString what)
{
    // Null when nothing was registered under that type or the start failed before looking it up.
    if (!service)
        co_return;
    try {
        // `service` is a by-value parameter, so the coroutine's frame keeps it alive until its
        // stop has finished.
        QCoro::Task<> stopping = service->stop();
        co_await std::move(stopping);
    } catch (...) {
        logger().e(what, describeException(std::current_exception()));
    }
}

// Swallows the failure for the same reason as stopLogged: teardown still has to unregister what
// follows. A null database is nothing to close.
QCoro::Task<> closeLogged(std::shared_ptr<Database> database)
{
    if (!database)
        co_return;
    try {
        QCoro::Task<> closing = database->close();
        co_await std::move(closing);
    } catch (...) {
        logger().e(QStringLiteral("Error while closing the database"), describeException(std::current_exception()));
    }
}

} // namespace

SessionController::SessionController()
    : SessionController(Clock::system())
{
}

SessionController::SessionController(Clock &clock)
    : m_clock(&clock)
{
}

SessionController::~SessionController() = default;

std::shared_ptr<Database> SessionController::openUserDatabase(const QString &userId)
{
    const QString envName = appConfig().environment.name;
    return std::make_shared<Database>(Database::_openDatabaseConnection(envName, userId, BoxStore::instance().homeDirectory()));
}

// Hands the coroutine a shared pointer to this controller, which keeps it alive while the start is
// suspended. The controller must therefore already be owned by a shared_ptr; otherwise
// shared_from_this throws here, before a task exists.
QCoro::Task<UserSession> SessionController::start(QString userId, QString deviceId, std::shared_ptr<Database> database,
                                                  std::shared_ptr<TaskScope> scope, StartOptions options)
{
    return startIn(shared_from_this(), std::move(userId), std::move(deviceId), std::move(database), std::move(scope), std::move(options));
}

QCoro::Task<> SessionController::stop()
{
    return stopIn(shared_from_this());
}

// Empty while a start is still in progress, because m_running is set at its end, and again from
// the moment a stop begins. The answer is a copy whose pointers share the session's objects.
std::optional<UserSession> SessionController::current() const
{
    if (!m_running)
        return std::nullopt;
    return m_running->session;
}

QCoro::Task<UserSession> SessionController::startIn(std::shared_ptr<SessionController> self, QString userId, QString deviceId,
                                                    std::shared_ptr<Database> database, std::shared_ptr<TaskScope> scope,
                                                    StartOptions options)
{
    // Holds its own copy of the callback; without one, a step is passed silently.
    const auto step = [onStep = options.onStep](const char *name) {
        if (onStep)
            onStep(QString::fromLatin1(name));
    };
    if (self->m_running) {
        logger().w(QStringLiteral("A sign-in was still running; it is stopped before the next one starts"));
        QCoro::Task<> stopping = stopIn(self);
        co_await std::move(stopping);
    }

    ServiceRegistry &registry = ServiceRegistry::instance();
    step("Database");
    registry.put<Database>(database);
    std::shared_ptr<GraphQLClient> client;
    step("initializeAuthenticatedClient");
    // The exception is carried out of the handler because C++ forbids co_await inside a catch
    // block, and undoing the start has to await.
    std::exception_ptr failure;
    try {
        client = initializeAuthenticatedClient();
        // A server that answers is reachable, whatever the operating system says of the network;
        // only an answer that changes the flag wakes the kept work.
        client->setServerAnswered([] {
            // Looked up at each answer instead of captured, so a listener registered after the
            // client was made is found and the client keeps none alive.
            const std::shared_ptr<NetworkListenerRepository> network = ServiceRegistry::instance().tryFind<NetworkListenerRepository>();
            if (network && !network->isNetworkAvailable())
                network->serverReached();
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // No Running exists yet, so teardown cannot reach the scope: it is closed here first, and
    // tearDown(nullptr) then handles the registered database and the client.
    if (failure) {
        // Nothing of this sign-in runs or stays registered.
        QCoro::Task<> closing = scope->close();
        co_await std::move(closing);
        QCoro::Task<> undoing = tearDown(nullptr);
        co_await std::move(undoing);
        std::rethrow_exception(failure);
    }

    auto running = std::make_unique<Running>();
    running->session.database = std::move(database);
    running->session.userId = std::move(userId);
    running->session.deviceId = std::move(deviceId);
    running->session.client = std::move(client);
    running->session.scope = std::move(scope);
    // A copy, because `running` is moved away below, into m_running or into teardown, while the
    // services and the caller still need the session.
    const UserSession session = running->session;

    try {
        // The messages of this sign-in: its repository (with the outgoing worker) and the handler of
        // its message events, bound to the session.
        running->messages = std::make_shared<MessageRepositoryImpl>(session, *self->m_clock);
        registry.put<MessageRepository>(running->messages);
        running->conversations = std::make_shared<ConversationRepositoryImpl>(session, running->messages, *self->m_clock);
        registry.put<ConversationRepository>(running->conversations);
        running->users = std::make_shared<UserRepositoryImpl>(session, *self->m_clock);
        registry.put<UserRepository>(running->users);
        IncomingMessageHandler::Options incoming;
        incoming.e2ee = running->messages->e2eeSetup();
        if (options.burnOpenedReadOnce) {
            step("burnOpenedReadOnceBarMessages");
            // Awaited inside the try, so a failed burn undoes the whole sign-in, unlike the data
            // sync below, whose later failure leaves it running.
            QCoro::Task<> burning = running->messages->burnOpenedReadOnceBarMessages(std::nullopt);
            co_await std::move(burning);
        }

        // The full data sync runs beside the loops, in the sign-in's scope, not awaited.
        step("DataSync.syncAll");
        DataSync dataSync(session, *self->m_clock);
        // The lambda carries its own copy of `dataSync`, since the local one can be gone before
        // the sync ends.
        session.scope->start(std::function<QCoro::Task<>()>([dataSync]() mutable { return dataSync.syncAll(); }),
                             QStringLiteral("Error during the full data sync"));

        running->sync = registry.tryFind<SyncRepository>();
        // The handler is set before the loop starts, so the first events already find it. Another
        // implementation of SyncRepository is started without one.
        if (const auto impl = std::dynamic_pointer_cast<SyncRepositoryImpl>(running->sync))
            impl->setIncomingEventHandler(std::make_shared<IncomingMessageHandler>(session, running->messages, *self->m_clock, incoming));
        if (running->sync) {
            step("SyncRepository.start");
            running->sync->start(session);
        }
        running->ws = registry.tryFind<WsRepository>();
        if (running->ws) {
            step("WsRepository.start");
            running->ws->start(session);
        }
        // The attachment listeners, downloads first, then the outgoing worker.
        running->attachments = std::make_shared<AttachmentRepositoryImpl>(session);
        registry.put<AttachmentRepository>(running->attachments);
        // One call starts both listeners, so both step names are told ahead of it.
        step("listenForAttachmentsToDownload");
        step("listenForAttachmentsToUpload");
        running->attachments->startListeners();
        step("MessageRepository.startWorker");
        running->messages->startWorker();
        running->network = registry.tryFind<NetworkListenerRepository>();
        if (running->network) {
            step("NetworkListenerRepository.start");
            // The detached start holds a weak pointer, so a start that has not run yet does not
            // keep the listener alive. Nobody awaits it: its failure is logged and the sign-in
            // stays.
            std::weak_ptr<NetworkListenerRepository> network = running->network;
            startDetached(
                network,
                [network]() -> GuardedTask {
                    // This strong reference lives in the coroutine's frame and keeps the listener
                    // alive across the await.
                    const std::shared_ptr<NetworkListenerRepository> listener = network.lock();
                    if (!listener)
                        co_return;
                    QCoro::Task<> starting = listener->start();
                    co_await std::move(starting);
                },
                QStringLiteral("Error while starting the network listener"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Undone as a sign-out would: every loop stopped, everything unregistered, the scope
        // closed and its tasks waited for, the database closed.
        QCoro::Task<> undoing = tearDown(std::move(running));
        co_await std::move(undoing);
        std::rethrow_exception(failure);
    }
    // Set before the callback, so current() already answers the new session inside it.
    self->m_running = std::move(running);
    if (self->m_onStarted)
        self->m_onStarted();
    co_return session;
}

// Moving m_running out empties it before anything is stopped. A second stop arriving meanwhile
// finds no sign-in and goes through the database and client steps alone.
QCoro::Task<> SessionController::stopIn(std::shared_ptr<SessionController> self)
{
    QCoro::Task<> stopping = tearDown(std::move(self->m_running));
    co_await std::move(stopping);
}

// Order matters here: producers of work are told to stop, the scope's tasks are waited for, and
// then the database they use is closed. The coroutine's frame owns `running`, so the services last
// until the end.
QCoro::Task<> SessionController::tearDown(std::unique_ptr<Running> running)
{
    ServiceRegistry &registry = ServiceRegistry::instance();

    if (running) {
        // Asked to stop in this order, then waited for together with the rest of the sign-in's
        // work (the network listener and the outgoing worker join here when they exist).
        if (running->network)
            running->network->stop();
        if (running->messages)
            running->messages->stopWorker();
        if (running->attachments) {
            running->attachments->stop();
            // Removed when the registry still holds this sign-in's instance; one that someone else
            // has registered since stays. The three checks below follow the same rule.
            if (registry.tryFind<AttachmentRepository>() == running->attachments)
                registry.remove<AttachmentRepository>();
        }
        // The sync repository outlives the sign-in, and the handler holds the session and its
        // message repository; clearing it lets go of them.
        if (const auto impl = std::dynamic_pointer_cast<SyncRepositoryImpl>(running->sync))
            impl->setIncomingEventHandler(nullptr);
        if (running->conversations && registry.tryFind<ConversationRepository>() == running->conversations)
            registry.remove<ConversationRepository>();
        if (running->users && registry.tryFind<UserRepository>() == running->users)
            registry.remove<UserRepository>();
        if (running->messages && registry.tryFind<MessageRepository>() == running->messages)
            registry.remove<MessageRepository>();
        // QCoro tasks run at once up to their first suspension, so both stops are already under
        // way when the scope closes. The awaits below merely collect the results.
        QCoro::Task<> syncStopped = stopLogged(running->sync, QStringLiteral("Error while stopping the sync loop"));
        QCoro::Task<> wsStopped = stopLogged(running->ws, QStringLiteral("Error while stopping the realtime socket"));
        QCoro::Task<> scopeClosed = running->session.scope->close();
        co_await std::move(scopeClosed);
        co_await std::move(syncStopped);
        co_await std::move(wsStopped);
    }

    std::shared_ptr<Database> registered = registry.tryFind<Database>();
    // Taken out of the registry before it is closed, so that no new lookup gets a closing
    // database.
    registry.remove<Database>();
    QCoro::Task<> registeredClosed = closeLogged(registered);
    co_await std::move(registeredClosed);
    // Usually both pointers are the same database and one close is enough. If database B was
    // registered over the session's A, B is closed above and A here.
    if (running && running->session.database != registered) {
        QCoro::Task<> sessionClosed = closeLogged(running->session.database);
        co_await std::move(sessionClosed);
    }
    // Goes last, and also when no sign-in was running, so a client registered by a failed start
    // does not stay behind.
    registry.remove<GraphQLClient>();
}

} // namespace tolvic
