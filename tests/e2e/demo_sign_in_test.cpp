// The README's first run, as a new user follows it: the local server started with its demo
// company (as scripts/run starts it), and the credentials it prints typed into the program's
// sign-in screen.
#include "driver_process.h"

#include "support/local_api_server.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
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

} // namespace
} // namespace tolvic::test
