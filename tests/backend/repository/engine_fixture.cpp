/*
 * Runs several signed-in devices against one local API server, so that tests can send real
 * encrypted messages between them. A test first adds engines and conversations, which are just
 * collected in the fixture, and then publishes them. Publishing seeds the server and gives every
 * engine its client, repository and handler, so the worker, receive and inject steps work only
 * after it. The engines are kept by device id, and a separate list keeps the order in which they
 * were added, which is the order they are seeded and run in. The server outlives single tests, so
 * its state is reset before each one.
 */
#include "engine_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/e2ee/e2ee_state_change.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/server_result.h"

#include "support/e2ee_fakes.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <QJsonArray>
#include <QUuid>

namespace tolvic::test {

namespace {

// Null before the suite's set-up and again after its tear-down; the tests in between share this
// one instance.
std::unique_ptr<LocalApiServer> g_server;

// Every setup uses this same key, because the account pickled while an engine is added is opened
// again later by managers built from other setups.
const QByteArray kInstallationKey(32, 'i');

// The cache may be null, as it is for the short-lived manager that creates an account; publish()
// passes a new cache for each engine, so devices don't share sessions in memory.
E2eeSetup setupFor(const std::shared_ptr<OlmSessionCache> &cache)
{
    E2eeSetup setup;
    setup.impl = E2eeImpl::vodozemac;
    PickleKeys keys;
    keys.installationKey = kInstallationKey;
    setup.pickleKeys = std::make_shared<FixedPickleKeys>(keys);
    setup.sessionCache = cache;
    return setup;
}

QJsonArray toArray(const QStringList &texts)
{
    QJsonArray out;
    for (const QString &text : texts)
        out.append(text);
    return out;
}

} // namespace

// A failed start is recorded but does not throw, and the pointer stays set. The assertion in
// SetUp() is what then keeps the tests from running.
void EngineFixture::SetUpTestSuite()
{
    g_server = std::make_unique<LocalApiServer>();
    if (!g_server->start())
        ADD_FAILURE() << "local API server: " << g_server->errorText().toStdString();
}

void EngineFixture::TearDownTestSuite()
{
    g_server.reset();
}

LocalApiServer &EngineFixture::server()
{
    return *g_server;
}

void EngineFixture::SetUp()
{
    // The assertion returns from SetUp() on failure, so the reset below is not reached without a
    // running server.
    ASSERT_TRUE(g_server && g_server->isRunning()) << "the local API server did not start";
    configureApplication(m_appDir.path());
    server().reset();
}

void EngineFixture::TearDown()
{
    // Workers are stopped while every engine still exists. The repository is null when a test
    // ended before publish(), hence the check.
    for (auto &[id, engine] : m_engines) {
        if (engine->messages)
            engine->messages->stopWorker();
    }
    // Worlds close their scopes and databases.
    m_engines.clear();
}

// Creates the account with a temporary manager and leaves it in the device's database as a pickle,
// from which later managers are built. The returned reference stays valid as more engines are
// added, because the map holds pointers. Device ids must be unique: a repeated id would destroy
// the first engine and list the device twice in the order.
EngineFixture::Engine &EngineFixture::addEngine(const QString &userId, const QString &deviceId)
{
    auto engine = std::make_unique<Engine>();
    engine->world = std::make_unique<MessageWorld>(userId, deviceId);
    // A new account, as device registration makes it.
    E2eeServices services = userE2eeServices(engine->session(), setupFor(nullptr));
    std::shared_ptr<E2eeManager> manager = runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, services));
    const AccountCreationResult created = runSync(manager->createAccount());
    runSync(manager->publishKeys());
    engine->identityKey = created.first;
    engine->oneTimeKeys = created.second;
    UsersCompanion account;
    // Taken after publishKeys(), so the stored account includes the effect of that step.
    account.accountPickle = std::optional<QString>(manager->getAccountPickle());
    runSync(engine->session().database->update(account, Query(QStringLiteral("id = ?"), userId)));
    manager->dispose();
    // The reference is taken before the move below, which leaves the local pointer null.
    Engine &ref = *engine;
    m_order.push_back(deviceId);
    m_engines[deviceId] = std::move(engine);
    return ref;
}

// Has an effect only if called before publish(), which reads both maps. Repeating an id replaces
// its type and members.
void EngineFixture::addConversation(const QString &conversationId, ConversationType type, const QStringList &userIds)
{
    m_conversationTypes[conversationId] = type;
    m_conversationUsers[conversationId] = userIds;
}

void EngineFixture::publish()
{
    QJsonArray users;
    QJsonArray devices;
    // Users are seeded once even with several devices: two engines of one user give one user entry
    // and two device entries.
    QSet<QString> seenUsers;
    for (const QString &deviceId : m_order) {
        Engine &engine = *m_engines[deviceId];
        if (!seenUsers.contains(engine.userId())) {
            seenUsers.insert(engine.userId());
            users.append(QJsonObject{{"id", engine.userId()},
                                     {"email", engine.userId() + QStringLiteral("@local.test")},
                                     {"password", "pass word"},
                                     {"firstName", QStringLiteral("First ") + engine.userId()},
                                     {"lastName", "Last"}});
        }
        // The account keeps all its one-time keys while the server gets just the first
        // publishedKeys of them: with 1 the server can hand out a single key, with 0 none. A
        // number above the list's length yields the whole list.
        devices.append(QJsonObject{{"id", deviceId},
                                   {"userId", engine.userId()},
                                   {"identityKey", engine.identityKey},
                                   {"deviceType", "DESKTOP"},
                                   {"preKeys", toArray(engine.oneTimeKeys.mid(0, engine.publishedKeys))}});
    }
    QJsonArray conversations;
    for (const auto &[id, type] : m_conversationTypes) {
        conversations.append(QJsonObject{{"id", id},
                                         {"conversationType", type == ConversationType::group ? "GROUP" : "COUPLED"},
                                         {"participants", toArray(m_conversationUsers[id])}});
    }
    server().seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "local"}, {"name", "Local"}}}},
                              {"users", users},
                              {"devices", devices},
                              {"conversations", conversations}});

    for (const QString &deviceId : m_order) {
        Engine &engine = *m_engines[deviceId];
        MessageWorld &world = *engine.world;
        // What CONVERSATION_added would have written: users, all their devices, members.
        for (const QString &otherId : m_order) {
            const Engine &other = *m_engines[otherId];
            // The engine's own user row exists already, since addEngine() stored the account in
            // it. Its devices are still added below, this one included.
            if (other.userId() != engine.userId())
                world.addUser(other.userId(), {});
            world.addDevice(other.userId(), otherId);
        }
        for (const auto &[id, type] : m_conversationTypes) {
            // An engine knows just the conversations its user takes part in, while the server was
            // seeded with all of them.
            if (m_conversationUsers[id].contains(engine.userId()))
                world.addConversation(id, type, m_conversationUsers[id]);
        }
        const QString token = server().mintTokens(engine.userId(), deviceId).value(QStringLiteral("accessToken")).toString();
        // The client has to be in the session before the repository and the handler are built from
        // that session.
        world.session.client =
            createGraphQLClient(server().graphqlUrl(), server().realtimeUrl(), fixedToken(QStringLiteral("Bearer ") + token));
        MessageRepositoryImpl::Options options;
        // The lambda shares the flag instead of copying its value, so a test can switch the
        // network off and on after publish().
        std::shared_ptr<bool> network = engine.network;
        options.isNetworkAvailable = [network] { return *network; };
        options.e2ee = setupFor(std::make_shared<OlmSessionCache>());
        options.deliveriesInFlight = engine.deliveriesInFlight;
        engine.messages = std::make_shared<MessageRepositoryImpl>(world.session, world.clock, options);
        IncomingMessageHandler::Options incoming;
        // The handler takes the repository's setup, so that both directions work with the same
        // encryption setup.
        incoming.e2ee = engine.messages->e2eeSetup();
        incoming.notifications = engine.notifications;
        engine.incoming = std::make_shared<IncomingMessageHandler>(world.session, engine.messages, world.clock, incoming);
    }
    // Clears what the set-up may have logged, so that answered() counts from here on.
    server().clearRequestLog();
}

void EngineFixture::runWorker(Engine &engine)
{
    runSync(engine.messages->processPendingMessages());
}

// A failed query or acknowledgement throws out of this method; only handler failures are counted.
// With three message events of which the second fails, it returns 1, and the first and third are
// consumed.
int EngineFixture::receive(Engine &engine)
{
    const UserSession &session = engine.session();
    QueryResult<Query$SyncEventsQuery> result = runSync(query$SyncEventsQuery(session.client));
    const std::optional<Query$SyncEventsQuery> data = dataOrThrow(std::move(result));
    int failed = 0;
    if (!data)
        return 0;
    for (const auto &event : data->syncEvents()) {
        const Enum$SyncEventType type = event.type();
        const bool messageEvent = type == Enum$SyncEventType::MESSAGE_added || type == Enum$SyncEventType::MESSAGE_delivered
                                  || type == Enum$SyncEventType::MESSAGE_read || type == Enum$SyncEventType::MESSAGE_attachmentUploaded;
        // Events of other types skip the handler and are acknowledged straight away, so they don't
        // stay in the queue.
        if (messageEvent) {
            try {
                runSync(engine.incoming->handle(session, event));
            } catch (...) {
                ++failed;
                // Skips the acknowledgement, which keeps the event queued for a later call.
                continue;
            }
        }
        const auto options = Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(event.id()));
        dataOrThrow(runSync(mutate$ConsumeSyncEventMutation(session.client, options)));
    }
    return failed;
}

// Workers run before the receivers, so a message sent in a round can be handled in that same
// round. The number of rounds is a limit: an event whose handler keeps failing, or a row that
// stays queued, would otherwise repeat forever. Failures counted by receive() are dropped here, so
// a test that cares should look at queuedEvents().
void EngineFixture::deliverAll(int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        bool anything = false;
        for (const QString &deviceId : m_order) {
            Engine &engine = *m_engines[deviceId];
            if (engine.count(QStringLiteral("message_to_encrypt")) + engine.count(QStringLiteral("message_to_send")) > 0) {
                runWorker(engine);
                anything = true;
            }
        }
        for (const QString &deviceId : m_order) {
            Engine &engine = *m_engines[deviceId];
            if (!queuedEvents(engine).isEmpty()) {
                receive(engine);
                anything = true;
            }
        }
        if (!anything)
            return;
    }
}

// Reads the server object's state directly, without the device's client. A device without a queue
// gives an empty list.
QStringList EngineFixture::queuedEvents(const Engine &engine)
{
    QStringList ids;
    const QJsonObject queues = server().state().value(QStringLiteral("queues")).toObject();
    for (const auto &event : queues.value(engine.deviceId()).toArray())
        ids.append(event.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

// Counts log entries by operation name alone, whatever their outcome.
int EngineFixture::answered(const QString &operationName)
{
    int count = 0;
    for (const auto &entry : server().requestLog()) {
        if (entry.toObject().value(QStringLiteral("operationName")).toString() == operationName)
            ++count;
    }
    return count;
}

// The creation time comes from the sender's own test clock, not from the system.
PayloadMessage EngineFixture::envelope(const Engine &sender, MessagePayload payload) const
{
    PayloadMessage message;
    message.senderDeviceId = sender.deviceId();
    message.channel = MessageChannel::tolvicOff;
    message.createdAt = Timestamp::fromDateTime(sender.world->clock.nowUtc());
    message.payloads.append(std::move(payload));
    message.readReceiptDeviceIds = QStringList();
    return message;
}

// Does the sending side by hand, with a manager built from the sender's stored account. Needs
// publish() to have run, as it uses the sender's repository, and the sender's user row must exist.
QString EngineFixture::injectMessage(Engine &sender, Engine &receiver, const QString &conversationId, const PayloadMessage &payload,
                                     QString messageId, QString claimedSenderId)
{
    // Passing an id explicitly lets a test inject the same message id twice.
    if (messageId.isEmpty())
        messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    E2eeServices services = userE2eeServices(sender.session(), sender.messages->e2eeSetup());
    const std::optional<User> user = runSync(
        sender.session().database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM user WHERE id = ?"), sender.userId())));
    std::shared_ptr<E2eeManager> manager = runSync(makeE2eeManager(E2eeImpl::vodozemac, user->accountPickle, services));
    E2eeOutcome<EncryptionResult> outcome = runSync(manager->encrypt(receiver.deviceId(), payload.toJsonText()));
    const E2eeStateChange change = outcome.change;
    const QString userId = sender.userId();
    std::function<void(SqlExecutor &)> commit = [userId, change](SqlExecutor &ex) { applyE2eeStateChange(ex, userId, change); };
    // The session change is committed before the lock is released and the event is queued, so a
    // later encryption for this receiver continues from the stored state.
    runSync(sender.session().database->transaction(commit));
    outcome.lock.release();
    manager->dispose();
    const EncryptionResult encrypted = outcome.value;
    // A claimed sender replaces the user id alone; the device id remains that of the real sender,
    // so the two can disagree.
    const QJsonObject event{{"conversationId", conversationId},
                            {"message", encrypted.ciphertext},
                            {"messageId", messageId},
                            {"senderId", claimedSenderId.isEmpty() ? sender.userId() : claimedSenderId},
                            {"senderDeviceId", sender.deviceId()},
                            {"keyType", encrypted.messageType},
                            {"sessionId", encrypted.sessionId}};
    server().injectEvent(receiver.deviceId(), QStringLiteral("MESSAGE_added"), event);
    return messageId;
}

} // namespace tolvic::test
