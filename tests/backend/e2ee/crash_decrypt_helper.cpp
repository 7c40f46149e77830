// Receives one pre-key message into a user's database as the messaging engine does (decrypt, then
// the message rows and the encryption change in one transaction, then the key replacement), and
// can stop itself with SIGKILL at one point of that path. The decrypt crash test runs it.
//
//   crash_decrypt_helper <directory> <event.json> [<directory> <event.json>]...
//
// TOLVIC_CRASH_AT=<n> kills the process at point n (1 to 7, see kPoints); without it the path
// runs to its end. Writes "ready" once the database is open and the message is about to be
// processed, then "stored" or "already stored". Further pairs are received one after the other in
// the same process, each from its own database as a new start would (a process start costs more
// than the receive itself). Exit code 0 on success, 1 on the first failure.

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_state_change.h"
#include "backend/native/native_bridge.h"
#include "backend/repository/e2ee/database_e2ee_store.h"

#include "support/e2ee_fakes.h"
#include "support/received_message_store.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace tolvic;

namespace {

int crashPoint()
{
    return qEnvironmentVariableIntValue("TOLVIC_CRASH_AT");
}

// Points 1 to 5 are the receive path's steps up to the key replacement; 6 and 7 lie around the
// commit of the account after its new key was published.
void reach(int point)
{
    if (point == crashPoint())
        std::raise(SIGKILL);
}

int pointOf(test::ReceiveStep step)
{
    switch (step) {
    case test::ReceiveStep::decrypted:
        return 1;
    case test::ReceiveStep::messageRowsWritten:
        return 2;
    case test::ReceiveStep::changeWritten:
        return 3;
    case test::ReceiveStep::committed:
        return 4;
    case test::ReceiveStep::lockReleased:
        return 5;
    case test::ReceiveStep::replaced:
        return 8;
    }
    return 0;
}

// The user's store, stopping around the one commit it makes of its own.
class CheckpointStore : public E2eeStore {
public:
    explicit CheckpointStore(std::shared_ptr<E2eeStore> inner)
        : m_inner(std::move(inner))
    {
    }
    QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) override
    {
        return m_inner->validSessionsOfDevice(std::move(deviceId));
    }
    QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) override
    {
        return m_inner->sessionsOf(std::move(deviceId), std::move(sessionId));
    }
    QCoro::Task<std::optional<QString>> loadAccountPickle() override { return m_inner->loadAccountPickle(); }
    QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) override
    {
        return m_inner->deviceIdentityKey(std::move(deviceId));
    }
    QCoro::Task<> commit(E2eeStateChange change) override
    {
        std::shared_ptr<E2eeStore> inner = m_inner;
        reach(6);
        co_await inner->commit(std::move(change));
        reach(7);
    }

private:
    std::shared_ptr<E2eeStore> m_inner;
};

// The server only takes replacement keys here.
class AcceptingPreKeyServer : public PreKeyServer {
public:
    QCoro::Task<ReservedPreKey> reservePreKey(QString) override
    {
        throw GraphQLException(QStringLiteral("No pre-keys available for that device"));
        co_return ReservedPreKey();
    }
    QCoro::Task<> replacePreKey(QString, QString) override { co_return; }
};

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

QCoro::Task<int> run(QString directory, QJsonObject event)
{
    const E2eeImpl impl =
        event.value(QStringLiteral("backEnd")).toString() == QLatin1String("libolm") ? E2eeImpl::libolm : E2eeImpl::vodozemac;
    static bool bridgeStarted = false;
    if (impl == E2eeImpl::libolm && !bridgeStarted) {
        bridgeStarted = true;
        co_await NativeBridge::init();
    }

    UserSession session;
    session.userId = event.value(QStringLiteral("userId")).toString();
    session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), session.userId, directory));
    session.scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + session.userId);

    test::ReceivedTextMessage message;
    message.id = event.value(QStringLiteral("messageId")).toString();
    message.senderId = event.value(QStringLiteral("senderId")).toString();
    message.senderDeviceId = event.value(QStringLiteral("senderDeviceId")).toString();
    message.conversationId = event.value(QStringLiteral("conversationId")).toString();
    EncryptionResult encrypted;
    encrypted.ciphertext = event.value(QStringLiteral("ciphertext")).toString();
    encrypted.messageType = event.value(QStringLiteral("messageType")).toInt();
    encrypted.sessionId = event.value(QStringLiteral("sessionId")).toString();

    const bool alreadyStored = co_await test::isMessageStored(session.database, message.id);
    say("ready");
    if (alreadyStored) {
        say("already stored");
        co_return 0;
    }

    PickleKeys keys;
    keys.installationKey = QByteArray::fromBase64(event.value(QStringLiteral("installationKey")).toString().toLatin1());
    auto store = std::make_shared<DatabaseE2eeStore>(session);
    const E2eeServices services =
        test::fixedServices(std::make_shared<CheckpointStore>(store), std::make_shared<AcceptingPreKeyServer>(), keys, session.scope);
    std::optional<QString> account = co_await store->loadAccountPickle();
    std::shared_ptr<E2eeManager> manager = co_await makeE2eeManager(impl, account, services);
    const test::ReceiveCheckpoint checkpoint = [](test::ReceiveStep step) { reach(pointOf(step)); };
    co_await test::receiveAndStore(manager, session, message, encrypted, checkpoint);
    co_await session.database->close();
    say("stored");
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: crash_decrypt_helper <directory> <event.json> [<directory> <event.json>]...\n");
        return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        QFile file(QString::fromLocal8Bit(argv[i + 1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the event %s\n", argv[i + 1]);
            return 1;
        }
        const QJsonObject event = QJsonDocument::fromJson(file.readAll()).object();
        try {
            const int code = test::runSync(run(QString::fromLocal8Bit(argv[i]), event));
            if (code != 0)
                return code;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "failed in %s: %s\n", argv[i], error.what());
            return 1;
        }
    }
    return 0;
}
