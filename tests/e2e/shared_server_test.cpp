#include "shared_server_test.h"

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
    tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
}

void SharedServerTest::seedCompany(const QStringList &names, const QString &lastName, const QString &password)
{
    QJsonArray users;
    for (const QString &name : names) {
        users.append(QJsonObject{{"id", id(name)},
                                 {"email", email(name)},
                                 {"password", password},
                                 {"firstName", name.left(1).toUpper() + name.mid(1)},
                                 {"lastName", lastName},
                                 {"companyId", id(QStringLiteral("company"))}});
    }
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", id(QStringLiteral("company"))}, {"name", lastName}}}}, {"users", users}});
}

} // namespace tolvic::test
