// The README's first run, as a new user follows it: the local server started with its demo
// company (as scripts/run starts it), and the credentials it prints typed into the program's
// sign-in screen; on a machine without a camera, the demo camera video that scripts/run makes and
// names in TOLVIC_CAMERA_VIDEO.
#include "driver_process.h"

#include "support/local_api_server.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

struct DemoUser {
    QString email;
    QString password;
};

// `node testing/server/server.js --demo`, on a free port and ending with the test.
class DemoServer {
public:
    bool start(QString &error)
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty()) {
            error = QStringLiteral("node is not on PATH");
            return false;
        }
        m_process.setWorkingDirectory(QDir(LocalApiServer::serverDir()).filePath(QStringLiteral("../..")));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(node, {QStringLiteral("testing/server/server.js"), QStringLiteral("--demo"), QStringLiteral("--port"),
                               QStringLiteral("0"), QStringLiteral("--exit-with-parent")});
        if (!m_process.waitForStarted(30000)) {
            error = m_process.errorString();
            return false;
        }
        static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        static const QRegularExpression user(QStringLiteral("demo user: (\\S+)\\s+password: (\\S+)"));
        const bool printed = processEventsUntil(
            [&] {
                m_output += m_process.readAll();
                const QString text = QString::fromUtf8(m_output);
                users.clear();
                for (auto it = user.globalMatch(text); it.hasNext();) {
                    const QRegularExpressionMatch match = it.next();
                    users.push_back(DemoUser{match.captured(1), match.captured(2)});
                }
                const QRegularExpressionMatch address = listening.match(text);
                if (address.hasMatch())
                    base = QUrl(address.captured(1));
                return (base.isValid() && users.size() == 2) || m_process.state() == QProcess::NotRunning;
            },
            60000);
        if (!printed || users.size() != 2 || !base.isValid()) {
            error = QStringLiteral("the server printed no address and two demo users:\n") + QString::fromUtf8(m_output);
            return false;
        }
        return true;
    }

    ~DemoServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QUrl base;
    std::vector<DemoUser> users;

private:
    QProcess m_process;
    QByteArray m_output;
};

TEST(DemoSignIn, ThePrintedCredentialsSignInThroughTheWindow)
{
    DemoServer server;
    QString error;
    ASSERT_TRUE(server.start(error)) << error.toStdString();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());

    const DemoUser &alice = server.users.front();
    DriverProcess window(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), server.base);
    const QJsonObject ready = window.start(120000);
    ASSERT_FALSE(ready.isEmpty()) << window.output().toStdString();
    EXPECT_EQ(ready.value(QStringLiteral("route")).toString(), QStringLiteral("/login"));

    // Exactly what the server printed, typed key by key; "Log in" must take it.
    ASSERT_TRUE(window.signIn(alice.email, alice.password));
    // The messages screen is drawn, with its navigation bar.
    ASSERT_TRUE(window.did(QStringLiteral("wait-text Contacts role=PageTab")));

    EXPECT_EQ(window.quit(60000), 0);
    // The password was typed, never printed.
    EXPECT_FALSE(window.output().contains(alice.password.toUtf8()));
}

// The repository's scripts/demo-camera, as scripts/run calls it on a machine without a camera:
// the demo video written to `path`. Answers what went wrong, or nothing.
QString makeDemoCameraVideo(const QString &path)
{
    const QString script = QDir(LocalApiServer::serverDir()).filePath(QStringLiteral("../../scripts/demo-camera"));
    QProcess maker;
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(script, {path});
    if (!maker.waitForStarted(30000))
        return script + QStringLiteral(": ") + maker.errorString();
    const bool ended = maker.waitForFinished(120000);
    const QString output = QString::fromUtf8(maker.readAll());
    if (!ended || maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0)
        return QStringLiteral("scripts/demo-camera failed: ") + output;
    if (output.trimmed() != path || QFileInfo(path).size() == 0)
        return QStringLiteral("scripts/demo-camera printed '%1' and left no video at %2").arg(output.trimmed(), path);
    return {};
}

// A machine without a camera: the demo camera stands in through the program's own setting (the
// environment variable, not the driver's --camera-video), the demo user enrols at the gate with its
// face, and a message bob sends on the face-verified channel reads unblurred.
TEST(DemoSignIn, WithoutACameraTheDemoVideoPassesTheGateAndProtectedMessagesRead)
{
    DemoServer server;
    QString error;
    ASSERT_TRUE(server.start(error)) << error.toStdString();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString video = root.filePath(QStringLiteral("demo-camera.mkv"));
    const QString made = makeDemoCameraVideo(video);
    ASSERT_TRUE(made.isEmpty()) << made.toStdString();

    const DemoUser &alice = server.users.front();
    const DemoUser &bob = server.users.back();
    ASSERT_EQ(alice.email, QStringLiteral("alice@demo.tolvic.test"));
    DriverProcess window(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), server.base, {}, true);
    window.setEnvironmentVariable(QStringLiteral("TOLVIC_CAMERA_VIDEO"), video);
    ASSERT_TRUE(window.launch());
    PeerProcess peer(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), server.base);
    ASSERT_TRUE(peer.launch());
    ASSERT_FALSE(peer.waitReady(120000).isEmpty()) << peer.output().right(2000).toStdString();
    peer.send(QStringLiteral("sign-in %1 %2").arg(bob.email, quoted(bob.password)));
    ASSERT_FALSE(window.waitReady(120000).isEmpty()) << window.output().right(4000).toStdString();
    ASSERT_TRUE(window.signIn(alice.email, alice.password));

    // The gate, passed by the demo video's face.
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"Face Enrollment Required\" timeout=60000")));
    ASSERT_TRUE(window.did(QStringLiteral("click OK role=Button")));
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains")));
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"Face enrolled\" timeout=100000")));
    ASSERT_TRUE(window.did(QStringLiteral("click Continue role=Button")));
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"Face Enrollment Required\" gone=1")));

    // Bob writes to alice on the face-verified channel.
    const QJsonObject signedIn = peer.waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
    ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
    QString aliceId;
    const QJsonObject users =
        peer.seen(PeerProcess::rowsOf(QStringLiteral("user"),
                                      [&](const QJsonArray &rows) {
                                          for (const QJsonValue &row : rows) {
                                              if (row.toObject().value(QStringLiteral("email")).toString() == alice.email)
                                                  aliceId = row.toObject().value(QStringLiteral("id")).toString();
                                          }
                                          return !aliceId.isEmpty();
                                      }),
                  60000);
    ASSERT_FALSE(users.isEmpty()) << peer.output().right(4000).toStdString();
    const QJsonObject direct = peer.command(QStringLiteral("one-to-one %1").arg(aliceId), QStringLiteral("one-to-one"));
    ASSERT_TRUE(direct.value(QStringLiteral("ok")).toBool()) << compactJson(direct).toStdString();
    const QJsonObject sent = peer.command(QStringLiteral("send %1 %2")
                                              .arg(direct.value(QStringLiteral("conversationId")).toString(),
                                                   quoted(QStringLiteral("{\"text\":\"for alice's eyes\",\"channel\":\"on\"}"))),
                                          QStringLiteral("send"));
    ASSERT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();

    // Alice opens it: the demo face before the camera is hers, so the message reads unblurred.
    ASSERT_TRUE(window.did(QStringLiteral("wait-row Conversations \"Bob Demo, 1 unread\" timeout=60000")));
    ASSERT_TRUE(window.did(QStringLiteral("click \"Bob Demo, 1 unread\"")));
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"for alice's eyes\" in=Messages timeout=60000")));
    ASSERT_TRUE(window.did(QStringLiteral("wait-text \"Protected message\" in=Messages gone=1")));

    EXPECT_EQ(peer.quit(60000), 0);
    EXPECT_EQ(window.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
