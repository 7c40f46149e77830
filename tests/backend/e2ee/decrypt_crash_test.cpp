#include "backend/database/database.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"

#include "support/e2ee_fakes.h"
#include "support/qt_printers.h"
#include "support/received_message_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

namespace tolvic {
namespace {

const QByteArray kInstallationKey(32, 'k');
const QString kUserId = QStringLiteral("bob");
const QString kMessageId = QStringLiteral("message-1");
const QString kPlaintext = QStringLiteral("a message that must not be lost");

QString databaseFile(const QString &directory)
{
    return QDir(directory).filePath(QStringLiteral("TEST-USER-") + kUserId + QStringLiteral(".db"));
}

std::shared_ptr<Database> openDatabase(const QString &directory)
{
    return std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), kUserId, directory));
}

// What a run left in the user's database.
struct Stored {
    bool message = false;
    int texts = 0;
    int sessions = 0;
    QString accountPickle;
};

Stored storedIn(const QString &directory)
{
    auto db = openDatabase(directory);
    Stored stored;
    stored.message = test::runSync(test::isMessageStored(db, kMessageId));
    const auto texts = test::runSync(db->select(Query(QStringLiteral("SELECT text FROM text_message"))));
    stored.texts = static_cast<int>(texts.size());
    if (!texts.empty()) {
        EXPECT_EQ(texts.front().toText(QStringLiteral("text")), kPlaintext);
    }
    stored.sessions = static_cast<int>(test::runSync(db->select(Query(QStringLiteral("SELECT id FROM user_device_session")))).size());
    const auto user = test::runSync(db->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM user WHERE id = 'bob'"))));
    stored.accountPickle = user ? user->accountPickle.value_or(QString()) : QString();
    test::runSync(db->close());
    return stored;
}

struct ReceiverRun {
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    QString output;
};

// The decrypt path in a process of its own, killed at one of its points (`crashAt` 1 to 7), after
// `killAfterReadyUs` microseconds of its work, or not at all.
class CrashingReceiver {
public:
    explicit CrashingReceiver(QString eventFile)
        : m_eventFile(std::move(eventFile))
    {
    }

    ReceiverRun run(const QString &directory, int crashAt = 0, std::optional<qint64> killAfterReadyUs = std::nullopt)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (crashAt > 0)
            environment.insert(QStringLiteral("TOLVIC_CRASH_AT"), QString::number(crashAt));
        else
            environment.remove(QStringLiteral("TOLVIC_CRASH_AT"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(TOLVIC_CRASH_DECRYPT_HELPER), QStringList{directory, m_eventFile});
        EXPECT_TRUE(process.waitForStarted(30000));
        QElapsedTimer sinceReady;
        QByteArray output;
        while (!output.contains("ready\n") && process.state() == QProcess::Running) {
            process.waitForReadyRead(30000);
            output += process.readAllStandardOutput();
        }
        sinceReady.start();
        if (killAfterReadyUs) {
            QThread::usleep(static_cast<unsigned long>(*killAfterReadyUs));
            process.kill();
        }
        EXPECT_TRUE(process.waitForFinished(60000));
        m_lastWorkUs = sinceReady.nsecsElapsed() / 1000;
        output += process.readAllStandardOutput();
        ReceiverRun run;
        run.status = process.exitStatus();
        run.exitCode = process.exitCode();
        run.output = QString::fromUtf8(output);
        if (run.status == QProcess::NormalExit && run.exitCode != 0)
            ADD_FAILURE() << "the receiver failed: " << process.readAllStandardError().toStdString();
        return run;
    }

    // How long the last run worked after it was ready.
    qint64 lastWorkUs() const { return m_lastWorkUs; }

private:
    QString m_eventFile;
    qint64 m_lastWorkUs = 0;
};

// Whether the one-time key the pre-key message was made with is still in the stored account.
bool usedKeyStillIn(const QString &accountPickle, const QString &senderIdentityKey, const QString &message)
{
    LibolmAccount account = LibolmAccount::unpickle(kInstallationKey, accountPickle.toUtf8());
    try {
        LibolmSession::createInboundFrom(account, senderIdentityKey.toUtf8(), message.toUtf8());
        return true;
    } catch (const OlmException &) {
        return false;
    }
}

// A process that receives a pre-key message is killed with SIGKILL at the points of the receive
// path and at random moments of it. Every run leaves the message and the ratchet step that read
// it together (the message, its text, the new session and the advanced account), or none of
// them; and the message is received on the next run.
TEST(DecryptCrash, MessageAndRatchetStepAreStoredTogetherOrNotAtAll)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString pristine = root.filePath(QStringLiteral("pristine"));
    ASSERT_TRUE(QDir().mkpath(pristine));

    // Bob's database as sign-in left it, and a first message from Alice to it.
    auto keys = std::make_shared<test::FakeKeyDirectory>();
    test::FakeDevice alice = test::registerFakeDevice(keys, QStringLiteral("dev-alice"), kInstallationKey);
    test::FakeDevice bob = test::registerFakeDevice(keys, QStringLiteral("dev-bob"), kInstallationKey);
    {
        auto db = openDatabase(pristine);
        UsersCompanion user = UsersCompanion::insert(kUserId, QStringLiteral("Bob"), QStringLiteral("Test"),
                                                     QStringLiteral("bob@local.test"), ContactStatus::added);
        user.accountPickle = bob.store->accountPickle;
        test::runSync(db->insert(user));
        test::runSync(db->insert(UserDevicesCompanion::insert(alice.id, QStringLiteral("alice"))));
        test::runSync(db->close());
    }
    const QString accountBefore = *bob.store->accountPickle;
    const EncryptionResult sent = alice.send(bob.id, kPlaintext);
    ASSERT_EQ(sent.messageType, 0);

    QJsonObject event;
    event.insert(QStringLiteral("userId"), kUserId);
    event.insert(QStringLiteral("messageId"), kMessageId);
    event.insert(QStringLiteral("senderId"), QStringLiteral("alice"));
    event.insert(QStringLiteral("senderDeviceId"), alice.id);
    event.insert(QStringLiteral("conversationId"), QStringLiteral("c1"));
    event.insert(QStringLiteral("ciphertext"), sent.ciphertext);
    event.insert(QStringLiteral("messageType"), sent.messageType);
    event.insert(QStringLiteral("sessionId"), sent.sessionId);
    event.insert(QStringLiteral("installationKey"), QString::fromLatin1(kInstallationKey.toBase64()));

    int runIndex = 0;
    const auto prepareRun = [&](const QString &backEnd) {
        const QString directory = root.filePath(QStringLiteral("run-%1").arg(++runIndex));
        EXPECT_TRUE(QDir().mkpath(directory));
        EXPECT_TRUE(QFile::copy(databaseFile(pristine), databaseFile(directory)));
        event.insert(QStringLiteral("backEnd"), backEnd);
        QFile file(QDir(directory).filePath(QStringLiteral("event.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(event).toJson());
        return directory;
    };
    const auto eventFileOf = [](const QString &directory) { return QDir(directory).filePath(QStringLiteral("event.json")); };

    // Checks one run's outcome, then processes the event again and checks that it is stored.
    const auto checkAndRerun = [&](const QString &directory, std::optional<bool> expectStored) {
        const Stored after = storedIn(directory);
        const bool advanced = after.accountPickle != accountBefore;
        const bool all = after.message && after.texts == 1 && after.sessions == 1 && advanced;
        const bool none = !after.message && after.texts == 0 && after.sessions == 0 && !advanced;
        EXPECT_TRUE(all || none) << "message " << after.message << ", texts " << after.texts << ", sessions " << after.sessions
                                 << ", account advanced " << advanced;
        if (expectStored) {
            EXPECT_EQ(all, *expectStored);
        }

        const ReceiverRun again = CrashingReceiver(eventFileOf(directory)).run(directory);
        EXPECT_EQ(again.status, QProcess::NormalExit);
        const QStringList lines = again.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.value(lines.size() - 1), all ? QStringLiteral("already stored") : QStringLiteral("stored"));
        const Stored final = storedIn(directory);
        EXPECT_TRUE(final.message);
        EXPECT_EQ(final.texts, 1);
        EXPECT_EQ(final.sessions, 1);
        EXPECT_FALSE(usedKeyStillIn(final.accountPickle, alice.identityKey, sent.ciphertext));
    };

    // A run without a kill, to learn how long the receive path works.
    qint64 workUs = 0;
    {
        const QString directory = prepareRun(QStringLiteral("vodozemac"));
        CrashingReceiver receiver(eventFileOf(directory));
        const ReceiverRun run = receiver.run(directory);
        ASSERT_EQ(run.status, QProcess::NormalExit);
        ASSERT_TRUE(run.output.contains(QStringLiteral("\nstored"))) << run.output.toStdString();
        workUs = receiver.lastWorkUs();
        checkAndRerun(directory, true);
    }

    // Each point of the path, with each back end: before the commit nothing is kept, after it all.
    for (const QString &backEnd : {QStringLiteral("vodozemac"), QStringLiteral("libolm")}) {
        for (int point = 1; point <= 7; ++point) {
            SCOPED_TRACE(testing::Message() << backEnd.toStdString() << ", killed at point " << point);
            const QString directory = prepareRun(backEnd);
            const ReceiverRun run = CrashingReceiver(eventFileOf(directory)).run(directory, point);
            ASSERT_EQ(run.status, QProcess::CrashExit) << "point " << point << " was not reached: " << run.output.toStdString();
            checkAndRerun(directory, point >= 4);
        }
    }

    // Killed at random moments of its work.
    QRandomGenerator random(20261214);
    for (int i = 0; i < 20; ++i) {
        const qint64 delayUs = static_cast<qint64>(random.bounded(static_cast<quint32>(std::max<qint64>(workUs, 1))));
        const QString backEnd = i % 2 == 0 ? QStringLiteral("vodozemac") : QStringLiteral("libolm");
        SCOPED_TRACE(testing::Message() << backEnd.toStdString() << ", killed after " << delayUs << " us");
        const QString directory = prepareRun(backEnd);
        CrashingReceiver(eventFileOf(directory)).run(directory, 0, delayUs);
        checkAndRerun(directory, std::nullopt);
    }
}

} // namespace
} // namespace tolvic
