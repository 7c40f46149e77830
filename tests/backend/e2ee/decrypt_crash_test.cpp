#include "backend/database/database.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"

#include "support/crash_rounds.h"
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

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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
        EXPECT_TRUE(process.waitForStarted(30000)) << "the receiver did not start within 30 s";
        QElapsedTimer sinceReady;
        QElapsedTimer sinceStart;
        sinceStart.start();
        QByteArray output;
        while (!output.contains("ready\n") && process.state() == QProcess::Running && sinceStart.elapsed() < 60000) {
            process.waitForReadyRead(1000);
            output += process.readAllStandardOutput();
        }
        EXPECT_TRUE(output.contains("ready\n") || process.state() != QProcess::Running)
            << "the receiver did not report \"ready\" within 60 s";
        sinceReady.start();
        if (killAfterReadyUs) {
            QThread::usleep(static_cast<unsigned long>(*killAfterReadyUs));
            process.kill();
        }
        if (!process.waitForFinished(60000)) {
            ADD_FAILURE() << "the receiver did not end within 60 s" << (crashAt > 0 ? " of reaching its crash point" : "");
            process.kill();
            process.waitForFinished(5000);
        }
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

// Receivers that run to their end or to their crash point, `kParallel` processes at a time: each
// one is a process start of its own, and most of its cost is that start.
constexpr size_t kParallel = 3;

// The random kills go on for 15 s, and none starts later than 60 s into the test: the rest of
// ctest's 300 s is left for a slow machine.
constexpr int kRandomKillSeconds = 15;
constexpr int kLatestRandomKill = 60;

// One receiver process: the directories it receives the event of, one after the other, and the
// point it stops itself at (then with one directory).
struct ReceiverJob {
    QStringList directories;
    int crashAt = 0;
};

QString eventFileOf(const QString &directory)
{
    return QDir(directory).filePath(QStringLiteral("event.json"));
}

std::vector<ReceiverRun> runReceivers(const std::vector<ReceiverJob> &jobs)
{
    std::vector<ReceiverRun> runs(jobs.size());
    std::deque<std::pair<size_t, std::unique_ptr<QProcess>>> running;
    size_t next = 0;
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && running.size() < kParallel) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            if (jobs[next].crashAt > 0)
                environment.insert(QStringLiteral("TOLVIC_CRASH_AT"), QString::number(jobs[next].crashAt));
            else
                environment.remove(QStringLiteral("TOLVIC_CRASH_AT"));
            process->setProcessEnvironment(environment);
            QStringList arguments;
            for (const QString &directory : jobs[next].directories)
                arguments << directory << eventFileOf(directory);
            process->start(QStringLiteral(TOLVIC_CRASH_DECRYPT_HELPER), arguments);
            EXPECT_TRUE(process->waitForStarted(30000)) << "receiver " << next << " did not start within 30 s";
            running.emplace_back(next++, std::move(process));
        }
        auto [index, process] = std::move(running.front());
        running.pop_front();
        if (!process->waitForFinished(120000)) {
            ADD_FAILURE() << "receiver " << index << " (" << jobs[index].directories.join(QLatin1Char(' ')).toStdString()
                          << ", crash point " << jobs[index].crashAt << ") did not end within 120 s";
            process->kill();
            process->waitForFinished(5000);
        }
        ReceiverRun &run = runs[index];
        run.status = process->exitStatus();
        run.exitCode = process->exitCode();
        run.output = QString::fromUtf8(process->readAllStandardOutput());
        if (run.status == QProcess::NormalExit && run.exitCode != 0)
            ADD_FAILURE() << "receiver " << index << " failed: " << process->readAllStandardError().toStdString();
    }
    return runs;
}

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
// them; and the message is received on the next run. The receivers that run to a point run
// three at a time, and three processes share the runs after the kills; the random kills go on for
// a time budget (15 s, at least four, two when late; none after 60 s into the test;
// TOLVIC_CRASH_SECONDS sets another budget, TOLVIC_CRASH_KILLS a count).
TEST(DecryptCrash, MessageAndRatchetStepAreStoredTogetherOrNotAtAll)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    const auto progress = [&](const char *what) { std::printf("%6.1f s: %s\n", double(sinceStart.elapsed()) / 1000, what); };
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

    // What one run left: all of it (the message, its text, the new session and the advanced
    // account) or none of it; answers whether all.
    const auto checkKilled = [&](const QString &directory, std::optional<bool> expectStored) {
        const Stored after = storedIn(directory);
        const bool advanced = after.accountPickle != accountBefore;
        const bool all = after.message && after.texts == 1 && after.sessions == 1 && advanced;
        const bool none = !after.message && after.texts == 0 && after.sessions == 0 && !advanced;
        EXPECT_TRUE(all || none) << "message " << after.message << ", texts " << after.texts << ", sessions " << after.sessions
                                 << ", account advanced " << advanced;
        if (expectStored) {
            EXPECT_EQ(all, *expectStored);
        }
        return all;
    };
    // The event processed again after that run (`result`: what the receiver said of it): it is
    // stored now, once.
    const auto checkRerun = [&](const QString &directory, bool storedBefore, const QString &result) {
        EXPECT_EQ(result, storedBefore ? QStringLiteral("already stored") : QStringLiteral("stored"));
        const Stored final = storedIn(directory);
        EXPECT_TRUE(final.message);
        EXPECT_EQ(final.texts, 1);
        EXPECT_EQ(final.sessions, 1);
        EXPECT_FALSE(usedKeyStillIn(final.accountPickle, alice.identityKey, sent.ciphertext));
    };
    // Runs the event again in every directory and checks each. Nothing is killed now, so one
    // process receives in several directories (one after the other, each as a new start would):
    // `kParallel` processes share them.
    struct Killed {
        QString directory;
        bool stored = false;
        std::string trace;
    };
    const auto rerunAll = [&](const std::vector<Killed> &killed) {
        std::vector<ReceiverJob> jobs(std::min(kParallel, killed.size()));
        for (size_t i = 0; i < killed.size(); ++i)
            jobs[i % jobs.size()].directories.append(killed[i].directory);
        const std::vector<ReceiverRun> again = runReceivers(jobs);
        for (size_t j = 0; j < jobs.size(); ++j) {
            EXPECT_EQ(again[j].status, QProcess::NormalExit) << "a receiver run after the kills crashed";
            QStringList results;
            for (const QString &line : again[j].output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                if (line == QLatin1String("stored") || line == QLatin1String("already stored"))
                    results.append(line);
            }
            for (size_t k = 0; k < size_t(jobs[j].directories.size()); ++k) {
                const Killed &run = killed[j + k * jobs.size()];
                SCOPED_TRACE(run.trace + ", run again");
                checkRerun(run.directory, run.stored, results.value(qsizetype(k), QStringLiteral("(nothing said)")));
            }
        }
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
        rerunAll({Killed{directory, checkKilled(directory, true), "not killed"}});
    }
    progress("a run without a kill and its re-run");

    // Each point of the path, with each back end: before the commit nothing is kept, after it all.
    std::vector<ReceiverJob> pointJobs;
    std::vector<std::string> pointTraces;
    for (const QString &backEnd : {QStringLiteral("vodozemac"), QStringLiteral("libolm")}) {
        for (int point = 1; point <= 7; ++point) {
            const QString directory = prepareRun(backEnd);
            pointJobs.push_back({QStringList{directory}, point});
            pointTraces.push_back(backEnd.toStdString() + ", killed at point " + std::to_string(point));
        }
    }
    const std::vector<ReceiverRun> pointRuns = runReceivers(pointJobs);
    progress("the runs killed at each point");
    std::vector<Killed> pointKilled;
    for (size_t i = 0; i < pointJobs.size(); ++i) {
        SCOPED_TRACE(pointTraces[i]);
        ASSERT_EQ(pointRuns[i].status, QProcess::CrashExit) << "the crash point was not reached: " << pointRuns[i].output.toStdString();
        const QString &directory = pointJobs[i].directories.front();
        pointKilled.push_back(Killed{directory, checkKilled(directory, pointJobs[i].crashAt >= 4), pointTraces[i]});
    }
    rerunAll(pointKilled);
    progress("their re-runs");

    // Killed at random moments of its work, for a time budget (TOLVIC_CRASH_KILLS runs a count).
    test::CrashRounds rounds(sinceStart, kRandomKillSeconds, kLatestRandomKill, 4);
    QRandomGenerator random(20261214);
    std::vector<Killed> randomKilled;
    int i = 0;
    for (; rounds.another(i); ++i) {
        const qint64 delayUs = static_cast<qint64>(random.bounded(static_cast<quint32>(std::max<qint64>(workUs, 1))));
        const QString backEnd = i % 2 == 0 ? QStringLiteral("vodozemac") : QStringLiteral("libolm");
        const std::string trace = backEnd.toStdString() + ", killed after " + std::to_string(delayUs) + " us";
        SCOPED_TRACE(trace);
        const QString directory = prepareRun(backEnd);
        CrashingReceiver(eventFileOf(directory)).run(directory, 0, delayUs);
        randomKilled.push_back(Killed{directory, checkKilled(directory, std::nullopt), trace});
    }
    progress("the random kills");
    rerunAll(randomKilled);
    progress("their re-runs");
    std::printf("random kills: %s; %s\n", qPrintable(rounds.describe()), qPrintable(rounds.outcome(i)));
}

} // namespace
} // namespace tolvic
