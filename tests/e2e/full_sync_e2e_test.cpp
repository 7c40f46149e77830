// The full data sync of a peer process against the local API server of the ctest fixture.

#include "peer_process.h"

#include "support/local_api_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>

namespace tolvic {
namespace {

using test::PeerProcess;

// A missing key or a value that is not a string gives an empty string, so comparisons with an
// expected text simply fail.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Returns 0 when the file is missing, is not JSON or holds no numeric port; SetUp turns that into
// a test failure.
int fixturePort()
{
    QFile file(QDir(QStringLiteral(TOLVIC_E2E_STATE_DIR)).filePath(QStringLiteral("server.json")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("port")).toInt();
}

// Rows of a table in which every row fits `fits`, `count` of them.
PeerProcess::Match rowsWhere(const char *table, int count, const std::function<bool(const QJsonObject &)> &fits)
{
    // The matcher is returned to the caller, so it copies `count` and `fits` instead of referring
    // to parameters that end with this call.
    return PeerProcess::rowsOf(QString::fromLatin1(table), [count, fits](const QJsonArray &rows) {
        // The count is exact: 101 live rows and one deleted row do not match 101, since the size
        // is already 102. The size check also keeps an empty table from passing, as all_of is true
        // for no rows.
        return rows.size() == count && std::all_of(rows.begin(), rows.end(), [&](const QJsonValue &row) { return fits(row.toObject()); });
    });
}

bool live(const QJsonObject &row)
{
    // Only an explicit JSON null counts as live. A row without the key gives an undefined value,
    // for which isNull() is false.
    return row.value(QStringLiteral("deleted_at")).isNull();
}

// Runs each test against the API server that is already up, with a temporary directory of its own
// for the peer's data. The server's data is shared, so every id a test seeds ends in its random
// tag.
class FullSyncE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const int port = fixturePort();
        ASSERT_GT(port, 0) << "no server.json in " TOLVIC_E2E_STATE_DIR " (the e2e.LocalServer.Start fixture did not run)";
        server.attach(port);
        // Id128 is 32 hex digits without braces or dashes, so the first ten can go into ids and
        // e-mail addresses unchanged.
        tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
    }

    QString id(const QString &name) const { return name + QLatin1Char('-') + tag; }

    // Colleagues [from, to) of my company (each with a phone) and, when `withConversations`,
    // one group of mine with each of them.
    void seedColleagues(int from, int to, bool withConversations)
    {
        QJsonArray users;
        QJsonArray devices;
        QJsonArray conversations;
        for (int i = from; i < to; ++i) {
            // Pads the index to three digits: 7 becomes c007 plus the tag. The test builds c000 by
            // hand to reach the first colleague, so both places must keep the same form.
            const QString colleague = id(QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0')));
            users.append(QJsonObject{{"id", colleague},
                                     {"email", colleague + QStringLiteral("@e2e.tolvic.test")},
                                     {"firstName", "Colleague"},
                                     {"lastName", colleague},
                                     {"companyId", id(QStringLiteral("company"))}});
            devices.append(QJsonObject{{"id", colleague + QStringLiteral("-phone")}, {"userId", colleague}, {"identityKey", "key"}});
            if (withConversations) {
                conversations.append(QJsonObject{{"id", QStringLiteral("g%1-").arg(i, 3, 10, QLatin1Char('0')) + tag},
                                                 {"conversationType", "GROUP"},
                                                 {"name", QStringLiteral("Group %1").arg(i)},
                                                 {"participants", QJsonArray{id(QStringLiteral("me")), colleague}},
                                                 {"admins", QJsonArray{id(QStringLiteral("me"))}}});
            }
        }
        server.seed(QJsonObject{{"users", users}, {"devices", devices}, {"conversations", conversations}});
    }

    // The `skip` values of one operation's requests, in the order of the log. A request without a
    // numeric skip shows up as -1, so it can't be mistaken for a first page at 0.
    std::vector<int> skips(const QString &operationName)
    {
        std::vector<int> values;
        for (const auto &entry : server.requestLog()) {
            const QJsonObject request = entry.toObject();
            if (text(request, "operationName") == operationName)
                values.push_back(request.value(QStringLiteral("variables")).toObject().value(QStringLiteral("skip")).toInt(-1));
        }
        return values;
    }

    // Contains spaces, so the sign-in command has to put it in quotes.
    static inline const QString kPassword = QStringLiteral("e2e password 7");
    QTemporaryDir dir;
    test::LocalApiServer server;
    QString tag;
};

// A new sign-in fills the empty database: 100 contacts (a full page, then an empty one), 101
// conversations (a full page and one more), every member and every member's device. Then a
// later run whose second page of contacts fails marks nobody deleted.
TEST_F(FullSyncE2e, SignInFillsAnEmptyDatabaseAndAFailedSecondPageMarksNothingDeleted)
{
    // The company and my account use the same ids that seedColleagues builds, which is what ties
    // the colleagues to me.
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", id(QStringLiteral("company"))}, {"name", "Full sync"}}}},
                            {"users", QJsonArray{QJsonObject{{"id", id(QStringLiteral("me"))},
                                                             {"email", id(QStringLiteral("me")) + QStringLiteral("@e2e.tolvic.test")},
                                                             {"password", kPassword},
                                                             {"firstName", "Me"},
                                                             {"lastName", "Myself"},
                                                             {"companyId", id(QStringLiteral("company"))}}}}});
    seedColleagues(0, 100, true);
    // The 101st conversation is with the first colleague again, coupled.
    server.seed(QJsonObject{
        {"conversations", QJsonArray{QJsonObject{{"id", QStringLiteral("pair-") + tag},
                                                 {"conversationType", "COUPLED"},
                                                 {"participants", QJsonArray{id(QStringLiteral("me")), id(QStringLiteral("c000"))}}}}}});
    // Must come before the peer starts, so that the skip lists checked below hold this peer's
    // requests.
    server.clearRequestLog();

    PeerProcess me(QStringLiteral("me"), dir.filePath(QStringLiteral("me")), server.baseUrl());
    ASSERT_EQ(text(me.start(), "event"), QStringLiteral("ready")) << me.output().toStdString();
    me.send(QStringLiteral("sign-in %1 \"%2\"").arg(id(QStringLiteral("me")) + QStringLiteral("@e2e.tolvic.test"), kPassword));
    const QJsonObject signedIn = me.waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << me.output().toStdString();

    // Me and 100 contacts; 101 conversations with 202 members; my new device and 100 phones.
    EXPECT_FALSE(me.seen(rowsWhere("user", 101, live), 60000).isEmpty()) << me.output().right(4000).toStdString();
    EXPECT_FALSE(me.seen(rowsWhere("conversation", 101, live), 60000).isEmpty());
    // Two members in each conversation: 100 groups and the coupled one give 101 × 2 = 202.
    EXPECT_FALSE(me.seen(rowsWhere("conversation_member", 202, live), 60000).isEmpty());
    EXPECT_FALSE(me.seen(rowsWhere("user_device", 101, live), 60000).isEmpty());
    // Compares the whole list, so a repeated or third page request fails too. These two checks
    // must stay ahead of the sync-all commands, whose requests would lengthen the lists.
    EXPECT_EQ(skips(QStringLiteral("GroupContactsQuery")), (std::vector<int>{0, 100}));
    EXPECT_EQ(skips(QStringLiteral("ConversationsQuery")), (std::vector<int>{0, 100}));
    // Fetches the matching event itself this time, because the status of each member row is
    // needed.
    const QJsonObject members = me.seen(rowsWhere("conversation_member", 202, live));
    int admins = 0;
    for (const auto &row : members.value(QStringLiteral("rows")).toArray())
        admins += row.toObject().value(QStringLiteral("status")).toInt() == 1 ? 1 : 0;
    EXPECT_EQ(admins, 100) << "me in each group, nobody in the coupled conversation";

    // 50 more colleagues make a second page of contacts, and that page fails: the run fails,
    // nobody is marked deleted, the first page stays stored.
    seedColleagues(100, 150, false);
    // Matches skip 100 alone, so the page at skip 0 still succeeds. Nothing here disarms the rule,
    // yet the second sync-all is expected to pass: the test relies on the rule applying to one
    // request only.
    server.armRule(QJsonObject{{"operation", "GroupContactsQuery"},
                               {"variables", QJsonObject{{"skip", 100}}},
                               {"error", QJsonObject{{"message", "SERVER 500 --- Page lost"}}}});
    const QJsonObject failed = me.command(QStringLiteral("sync-all"), QStringLiteral("syncAll"));
    // The default is true, so a reply without `ok` fails this check instead of passing for a
    // failed run.
    EXPECT_FALSE(failed.value(QStringLiteral("ok")).toBool(true)) << me.output().right(4000).toStdString();
    me.send(QStringLiteral("sync-all"));
    const QJsonObject again = me.waitFor(PeerProcess::named(QStringLiteral("syncAll")), 60000);
    EXPECT_TRUE(again.value(QStringLiteral("ok")).toBool()) << me.output().right(4000).toStdString();
    // Ties the failure to the armed error; a run that broke for some other reason would not carry
    // this message.
    EXPECT_TRUE(text(failed, "detail").contains(QStringLiteral("Page lost"))) << text(failed, "detail").toStdString();
    // The next run gets both pages: all 151 users live.
    EXPECT_FALSE(me.seen(rowsWhere("user", 151, live), 60000).isEmpty());
    EXPECT_EQ(me.quit(), 0);
    // Read after the peer has quit, so the output covers its whole run.
    const QByteArray output = me.output();
    int rowEvents = 0;
    int anyDeleted = 0;
    for (const QByteArray &line : output.split('\n')) {
        // A line that is not JSON parses to an empty object, so its event name is empty and the
        // line is skipped.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (text(event, "event") != QLatin1String("rows") || text(event, "table") != QLatin1String("user"))
            continue;
        ++rowEvents;
        // Goes through every snapshot of the user table, not just the last one. A user marked
        // deleted by the failed run and restored by the next would be missed by the check for 151
        // live rows, but is counted here.
        for (const auto &row : event.value(QStringLiteral("rows")).toArray())
            anyDeleted += live(row.toObject()) ? 0 : 1;
    }
    // Keeps the next check from passing merely because no user rows were reported.
    EXPECT_GT(rowEvents, 2);
    EXPECT_EQ(anyDeleted, 0) << "no user row was ever marked deleted";
}

} // namespace
} // namespace tolvic
