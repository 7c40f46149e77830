/*
 * Prepares a test's accounts on a server that is already running and brings programs to the
 * signed-in state. `base` and `tag` must be set first, by SetUp() or an override, since the peer's
 * address and all ids and emails come from them. seedCompany() then has to run before the start
 * methods, which sign in with the accounts it makes.
 */
#include "shared_server_test.h"

#include "driver_process.h"
#include "peer_process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

namespace tolvic::test {

void SharedServerTest::SetUp()
{
    ASSERT_TRUE(root.isValid());
    base = fixtureServer();
    ASSERT_TRUE(base.isValid()) << "no server.json in " TOLVIC_E2E_STATE_DIR " (the e2e.LocalServer.Start fixture did not run)";
    server.attach(base.port());
    // Ten of the UUID's 32 hex digits: with tag 0f3a9c21be, id("alice") is "alice-0f3a9c21be".
    tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
}

void SharedServerTest::seedCompany(const QStringList &names, const QString &lastName, const QString &password)
{
    QJsonArray users;
    for (const QString &name : names) {
        // "alice" with last name "Route" becomes Alice Route. The name "company" is taken, as the
        // company's own id is built from it.
        users.append(QJsonObject{{"id", id(name)},
                                 {"email", email(name)},
                                 {"password", password},
                                 {"firstName", name.left(1).toUpper() + name.mid(1)},
                                 {"lastName", lastName},
                                 {"companyId", id(QStringLiteral("company"))}});
    }
    server.seed(
        QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", id(QStringLiteral("company"))}, {"name", lastName}}}}, {"users", users}});
}

void SharedServerTest::startWindowBesidePeer(DriverProcess &window, const QString &windowUser, std::unique_ptr<PeerProcess> &peer,
                                             const QString &peerName, const QString &password, QString &conversation)
{
    ASSERT_TRUE(window.launch());
    peer = std::make_unique<PeerProcess>(peerName, root.filePath(peerName), base);
    ASSERT_TRUE(peer->launch());
    ASSERT_FALSE(peer->waitReady(120000).isEmpty()) << peer->output().right(2000).toStdString();
    // The peer signs in while the window is still starting. Its "signIn" event waits in the peer's
    // list until waitFor() below picks it up.
    peer->send(QStringLiteral("sign-in %1 %2").arg(email(peerName), quoted(password)));
    ASSERT_FALSE(window.waitReady(120000).isEmpty()) << window.output().right(4000).toStdString();
    ASSERT_TRUE(window.signIn(email(windowUser), password));
    const QJsonObject signedIn = peer->waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
    ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
    const QJsonObject made = peer->command(QStringLiteral("one-to-one %1").arg(id(windowUser)), QStringLiteral("one-to-one"));
    ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
    // Set last, so `conversation` keeps its old value when any step above fails.
    conversation = made.value(QStringLiteral("conversationId")).toString();
}

void SharedServerTest::startTwoWindows(DriverProcess &first, DriverProcess &second, const QString &password)
{
    // Both are launched before either is waited for, so that their start-up times overlap.
    ASSERT_TRUE(first.launch() && second.launch());
    for (DriverProcess *each : {&first, &second}) {
        ASSERT_FALSE(each->waitReady(120000).isEmpty()) << each->output().right(4000).toStdString();
        // The process name doubles as the user name, so each window must be named after a seeded
        // user.
        ASSERT_TRUE(each->signIn(email(each->name()), password));
    }
}

} // namespace tolvic::test
