/*
 * Drives a group conversation from creation to deletion through one peer process per user and
 * compares what the peers hold along the way. Helpers send text command lines, take the JSON event
 * that answers them and poll until a condition holds, because a change reaches the other devices
 * some time after the command that made it. The fixture owns the peers, the server handle and the
 * temporary directory. SetUp has to seed the users before startPeer can sign one in. The test is
 * one long sequence in which later steps build on the members and messages left by earlier ones.
 */
#include "peer_process.h"

#include "support/local_api_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <iostream>
#include <map>
#include <memory>

namespace tolvic {
namespace {

using test::PeerProcess;

// Contains spaces on purpose or not, so it has to go through quoted() to stay one argument of the
// sign-in command.
const QString kPassword = QStringLiteral("pass word 1");
// Every wait for the other devices to catch up is bounded by this.
constexpr int kCatchUpMs = 30000;

// Answers an invalid URL when the state file can't be opened, and also when it has no baseUrl,
// since a QUrl made from an empty string is not valid. SetUp therefore needs just one isValid()
// check for both cases.
QUrl fixtureServer()
{
    QFile file(QDir(QStringLiteral(TOLVIC_E2E_STATE_DIR)).filePath(QStringLiteral("server.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QUrl(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("baseUrl")).toString());
}

// Makes one argument out of text with spaces or quotes. Three quotes in a row stand for one
// literal quote, the form QProcess::splitCommand reads, so {"text":"hi"} is sent as
// "{"""text""":"""hi"""}". Message bodies are JSON and would fall apart without this.
QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What every member must agree on: the conversation's kind, title, picture and whether it is
// deleted, and each member row's user, status and whether it is deleted. Times are each device's own.
QJsonObject agreedPart(const QJsonObject &event)
{
    const QJsonObject c = event.value(QStringLiteral("conversation")).toObject();
    // Rows keep the order in which the peer listed them, and QJsonArray compares in order, so two
    // peers agree only if they list the members in the same sequence. Of each row just the user
    // and the status are taken.
    QJsonArray members;
    for (const auto &value : event.value(QStringLiteral("members")).toArray()) {
        const QJsonObject m = value.toObject();
        members.append(QJsonObject{{"user", m.value(QStringLiteral("user_id"))}, {"status", m.value(QStringLiteral("status"))}});
    }
    // The deletion time is reduced to a yes or no because the devices' times differ. It relies on
    // deleted_at being present as an explicit null: the value of an absent key is undefined, not
    // null, and would count as deleted.
    return QJsonObject{{"type", c.value(QStringLiteral("type"))},
                       {"title", c.value(QStringLiteral("title"))},
                       {"logo", c.value(QStringLiteral("logo"))},
                       {"deleted", !c.value(QStringLiteral("deleted_at")).isNull()},
                       {"members", members}};
}

// Three users with a peer each (alice, bob, carol) and a fourth (dave) known to the server only.
// Alice makes a group with bob, adds carol, and runs the group's life cycle; after each step
// every member's database holds the same conversation and members.
class GroupLifeCycleTest : public ::testing::Test {
protected:
    // Fatal assertions stop the set-up early, so nothing is seeded without a usable directory and
    // server address.
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        base = fixtureServer();
        ASSERT_TRUE(base.isValid()) << "no server.json in " TOLVIC_E2E_STATE_DIR " (the e2e.LocalServer.Start fixture did not run)";
        server.attach(base.port());
        // Ten hex digits of a fresh UUID. It has to be set before the seeds are built, because
        // id() and email() append it, and it keeps this run's users apart from others on the same
        // server.
        tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
        QJsonArray users;
        for (const char *name : {"alice", "bob", "carol", "dave"})
            users.append(userSeed(QString::fromLatin1(name)));
        // These users exist on the server without a peer. They are real accounts so that the
        // refusal of an oversized group rests on the number of members and not on unknown ids.
        for (int i = 0; i < 26; ++i)
            users.append(userSeed(QStringLiteral("extra%1").arg(i)));
        // The company goes in the same seed as the users, whose companyId refers to it.
        server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", id(QStringLiteral("company"))}, {"name", "Groups"}}}},
                                {"users", users}});
    }

    QJsonObject userSeed(const QString &name) const
    {
        return QJsonObject{{"id", id(name)},        {"email", email(name)},
                           {"password", kPassword}, {"firstName", name.left(1).toUpper() + name.mid(1)},
                           {"lastName", "Group"},   {"companyId", id(QStringLiteral("company"))}};
    }

    void TearDown() override
    {
        // A failed run prints the last 20000 bytes of what each peer wrote, before that peer is
        // told to quit.
        for (auto &[name, peer] : peers) {
            if (HasFailure())
                std::cerr << "---- " << name.toStdString() << " ----\n" << peer->output().right(20000).toStdString() << "\n";
            peer->quit();
        }
    }

    // With the tag 0a1b2c3d4e, alice's user id is alice-0a1b2c3d4e. Ids hold no spaces or commas,
    // so they can stand unquoted in a command and be joined into a comma list.
    QString id(const QString &name) const { return name + QLatin1Char('-') + tag; }
    QString email(const QString &name) const { return name + QLatin1Char('.') + tag + QStringLiteral("@e2e.tolvic.test"); }

    // Starts the named user's peer with a directory of its own under root and signs it in. The
    // checks are EXPECT because a function that returns a reference can't use the fatal ones, so
    // after a failure the caller still gets a peer that may not be signed in.
    PeerProcess &startPeer(const QString &name)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
            << name.toStdString() << ": " << peer->output().toStdString();
        const QJsonObject signedIn =
            peer->command(QStringLiteral("sign-in %1 %2").arg(email(name), quoted(kPassword)), QStringLiteral("signIn"));
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << name.toStdString() << ": " << compactJson(signedIn).toStdString();
        // Taken before the move: the unique_ptr changes hands but the PeerProcess stays where it
        // is, so the reference remains good while the map holds it. Starting the same name a
        // second time would destroy the first peer and leave its references dangling.
        PeerProcess &ref = *peer;
        peers[name] = std::move(peer);
        return ref;
    }

    // Runs one command and answers its outcome event.
    QJsonObject run(PeerProcess &peer, const QString &line, const QString &event) { return peer.command(line, event, 60000); }
    // The answer is returned even when the command failed. A value read from it may then be empty,
    // which is why the test asserts on ids it goes on to use.
    QJsonObject expectOk(PeerProcess &peer, const QString &line, const QString &event)
    {
        const QJsonObject answer = run(peer, line, event);
        EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << " " << line.toStdString() << ": " << compactJson(answer).toStdString();
        return answer;
    }

    // Reads one peer's own view. The test uses four parts of the answer: `conversation`,
    // `members`, `listed` and `activeMembers`.
    QJsonObject conversationOn(PeerProcess &peer, const QString &conversationId)
    {
        return run(peer, QStringLiteral("conversation ") + conversationId, QStringLiteral("conversation"));
    }

    // Asks each peer for the conversation until `holds` is true for it; answers the last answers.
    std::map<QString, QJsonObject> waitUntil(const std::vector<PeerProcess *> &members, const QString &conversationId,
                                             const std::function<bool(const QJsonObject &)> &holds, const char *what)
    {
        std::map<QString, QJsonObject> last;
        for (PeerProcess *peer : members) {
            // The limit is per peer, so waiting for three peers can take three times kCatchUpMs.
            // Time is checked between queries, and the first query comes before any pause, so a
            // peer that is already up to date costs no delay.
            QElapsedTimer timer;
            timer.start();
            QJsonObject answer = conversationOn(*peer, conversationId);
            while (!holds(answer) && timer.elapsed() < kCatchUpMs) {
                // The condition is never true, which makes this a pause of 100 ms that keeps this
                // process's event loop running.
                test::processEventsUntil([] { return false; }, 100);
                answer = conversationOn(*peer, conversationId);
            }
            EXPECT_TRUE(holds(answer)) << peer->name().toStdString() << " never reached: " << what << "\n"
                                       << compactJson(answer).toStdString();
            last[peer->name()] = answer;
        }
        return last;
    }

    // After waiting for `holds`, every member's database agrees on the conversation.
    QJsonObject expectAgreement(const std::vector<PeerProcess *> &members, const QString &conversationId,
                                const std::function<bool(const QJsonObject &)> &holds, const char *what)
    {
        // Each peer's answer is the one that first satisfied `holds`; it is not asked again for
        // the comparison. So `holds` must name a change that shows the whole step has arrived, or
        // a peer caught halfway is reported as disagreeing.
        const auto answers = waitUntil(members, conversationId, holds, what);
        // The map is sorted by name, so the reference is the alphabetically first peer, alice in
        // this test. `members` must not be empty, as there would be no first answer to read.
        const QJsonObject reference = agreedPart(answers.begin()->second);
        for (const auto &[name, answer] : answers)
            EXPECT_EQ(agreedPart(answer), reference)
                << what << ": " << name.toStdString() << " disagrees with " << answers.begin()->first.toStdString();
        return reference;
    }

    // Builds a condition for waitUntil that holds once the user's row has the given status. A user
    // without a row gives false, so it also waits for the row to appear. The values used here are
    // 0 for a member, 1 for an admin, 2 for one removed and 3 for one who left.
    std::function<bool(const QJsonObject &)> memberStatus(const QString &name, int status)
    {
        // Captured by value, so the returned function depends on neither the fixture nor the
        // arguments.
        const QString user = id(name);
        return [user, status](const QJsonObject &answer) {
            for (const auto &value : answer.value(QStringLiteral("members")).toArray()) {
                if (value.toObject().value(QStringLiteral("user_id")).toString() == user)
                    return value.toObject().value(QStringLiteral("status")).toInt() == status;
            }
            return false;
        };
    }
    // The ids of the group-picture blobs the server holds for the conversation.
    QStringList groupPictureBlobs(const QString &conversationId)
    {
        QStringList ids;
        // The server lists blobs of all conversations and kinds, hence the two filters. Comparing
        // the result with a list of one id also proves that there is no second picture.
        for (const auto &value : server.control("GET", QStringLiteral("blobs")).value(QStringLiteral("blobs")).toArray()) {
            const QJsonObject blob = value.toObject();
            if (blob.value(QStringLiteral("conversationId")).toString() == conversationId
                && blob.value(QStringLiteral("type")).toString() == QStringLiteral("CONVERSATION_image"))
                ids << blob.value(QStringLiteral("blobId")).toString();
        }
        return ids;
    }
    // An unknown id gives an empty object, so a comparison with an expected value fails instead of
    // crashing.
    QJsonObject serverConversation(const QString &conversationId)
    {
        for (const auto &value : server.state().value(QStringLiteral("conversations")).toArray()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == conversationId)
                return value.toObject();
        }
        return {};
    }
    // The comparison is between QJsonValues and includes the type: a string matches only a string,
    // and an absent field matches no string.
    static std::function<bool(const QJsonObject &)> conversationField(const QString &field, const QJsonValue &value)
    {
        return [field, value](const QJsonObject &answer) {
            return answer.value(QStringLiteral("conversation")).toObject().value(field) == value;
        };
    }
    // Waits until the peer holds `count` messages of the conversation, and answers them.
    QJsonArray messagesOn(PeerProcess &peer, const QString &conversationId, int count)
    {
        // The peer gets kCatchUpMs for its own wait and this process waits 10 s longer, so a peer
        // that runs out of time can still report how many messages it has. The test passes a count
        // of 0 to read what is there without waiting for more.
        const QJsonObject event = peer.command(QStringLiteral("receive %1 %2 %3").arg(conversationId).arg(count).arg(kCatchUpMs),
                                               QStringLiteral("receive"), kCatchUpMs + 10000);
        EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << " has " << event.value(QStringLiteral("messages")).toArray().size() << " of " << count
            << " messages";
        return event.value(QStringLiteral("messages")).toArray();
    }
    // Type 5 is the one counted in this test; it marks the notices about the group, as opposed to
    // texts that members wrote.
    static int countOfType(const QJsonArray &messages, int type)
    {
        int n = 0;
        for (const auto &value : messages)
            n += value.toObject().value(QStringLiteral("type")).toInt() == type ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order, so the peers below go before the directory that
    // holds their files is deleted.
    QTemporaryDir root;
    QUrl base;
    test::LocalApiServer server;
    QString tag;
    std::map<QString, std::unique_ptr<PeerProcess>> peers;
};

TEST_F(GroupLifeCycleTest, EveryMemberAgreesThroughTheWholeLifeCycleAndTheServerRefusesANonAdmin)
{
    PeerProcess &alice = startPeer(QStringLiteral("alice"));
    PeerProcess &bob = startPeer(QStringLiteral("bob"));
    // Carol runs before she belongs to any group, so being added later has to reach a device that
    // is already signed in.
    PeerProcess &carol = startPeer(QStringLiteral("carol"));
    const int adminCode = 1;
    const int memberCode = 0;

    // Too many members: 26 besides the creator.
    QStringList extras;
    // One more than the 25 that the expected error message allows.
    for (int i = 0; i < 26; ++i)
        extras << id(QStringLiteral("extra%1").arg(i));
    const QJsonObject tooBig =
        run(alice, QStringLiteral("create-group Big %1").arg(extras.join(QLatin1Char(','))), QStringLiteral("create-group"));
    EXPECT_FALSE(tooBig.value(QStringLiteral("ok")).toBool()) << compactJson(tooBig).toStdString();
    EXPECT_TRUE(tooBig.value(QStringLiteral("error")).toString().contains(QStringLiteral("at most 25")))
        << compactJson(tooBig).toStdString();

    // Create: alice (admin) with bob. Making a group announces nothing.
    const QString group =
        expectOk(alice, QStringLiteral("create-group Team %1").arg(id(QStringLiteral("bob"))), QStringLiteral("create-group"))
            .value(QStringLiteral("conversationId"))
            .toString();
    // Fatal, because the rest of the test addresses the group by this id.
    ASSERT_FALSE(group.isEmpty());
    QJsonObject agreed = expectAgreement({&alice, &bob}, group, memberStatus(QStringLiteral("bob"), memberCode), "created");
    EXPECT_EQ(agreed.value(QStringLiteral("title")).toString(), QStringLiteral("Team"));
    EXPECT_EQ(agreed.value(QStringLiteral("members")).toArray().size(), 2);
    // Bob's copy must show who the admin is too; the condition is called directly here, without
    // waiting, since bob's rows have just been seen.
    EXPECT_TRUE(memberStatus(QStringLiteral("alice"), adminCode)(conversationOn(bob, group)));
    EXPECT_TRUE(conversationOn(bob, group).value(QStringLiteral("listed")).toBool()) << "a group is listed without messages";

    // Rename.
    expectOk(alice, QStringLiteral("rename %1 %2").arg(group, quoted(QStringLiteral("Team two"))), QStringLiteral("rename"));
    expectAgreement({&alice, &bob}, group, conversationField(QStringLiteral("title"), QStringLiteral("Team two")), "renamed");

    // Add carol: she learns the group, bob learns her, and bob gets the notice.
    expectOk(alice, QStringLiteral("add-members %1 %2").arg(group, id(QStringLiteral("carol"))), QStringLiteral("add-members"));
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("carol"), memberCode), "carol added");
    // The notice is a message and travels apart from the member rows, so the agreement above does
    // not prove it has come. A count of exactly one also shows that creating and renaming left bob
    // no notice so far.
    const QJsonArray bobsNotices = messagesOn(bob, group, 1);
    EXPECT_EQ(countOfType(bobsNotices, 5), 1) << "the adminAddedUser notice reached bob";

    // The picture: alice's upload goes to the server's blob store, the server makes the stored blob
    // the group's picture and tells every member, and every member can read it back.
    expectOk(alice, QStringLiteral("group-picture %1 picture-bytes").arg(group), QStringLiteral("group-picture"));
    // Read without waiting: once the command has answered, alice's own row must already have the
    // blob id. The other members are given time further down.
    const QString blobId =
        conversationOn(alice, group).value(QStringLiteral("conversation")).toObject().value(QStringLiteral("logo")).toString();
    ASSERT_FALSE(blobId.isEmpty()) << "alice's row took the blob id";
    EXPECT_EQ(groupPictureBlobs(group), QStringList{blobId});
    // The server keeps under `image` what the devices keep under `logo`.
    EXPECT_EQ(serverConversation(group).value(QStringLiteral("image")).toString(), blobId);
    expectAgreement({&alice, &bob, &carol}, group, conversationField(QStringLiteral("logo"), blobId), "picture");
    for (PeerProcess *peer : {&bob, &carol}) {
        const QJsonObject downloaded = expectOk(*peer, QStringLiteral("download-blob ") + blobId, QStringLiteral("download-blob"));
        EXPECT_EQ(downloaded.value(QStringLiteral("bytes")).toString(), QStringLiteral("picture-bytes")) << peer->name().toStdString();
    }

    // A non-admin's admin operations: the server refuses them and nothing changes anywhere.
    const QString refused = QStringLiteral("Only an administrator of the group may do that");
    // Carol is a plain member here, so each line asks for something that needs an admin. The lines
    // run one after another against the same group, which must come out unchanged.
    for (const QString &line :
         {QStringLiteral("admin %1 %2 on").arg(group, id(QStringLiteral("carol"))),
          QStringLiteral("add-members %1 %2").arg(group, id(QStringLiteral("dave"))),
          QStringLiteral("remove-members %1 %2").arg(group, id(QStringLiteral("bob"))), QStringLiteral("delete-group %1").arg(group),
          QStringLiteral("new-group-picture %1 other-bytes").arg(group)}) {
        // The outcome event has the name of the command, which is the first word of the line:
        // "delete-group <id>" is answered by "delete-group".
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QJsonObject answer = run(carol, line, command);
        EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool()) << line.toStdString();
        EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), refused) << line.toStdString();
    }
    EXPECT_EQ(groupPictureBlobs(group), QStringList{blobId}) << "no upload address for a non-admin";
    // Checked apart from the loop because a refused rename is expected to give a different error
    // text.
    const QJsonObject renameRefused = run(carol, QStringLiteral("rename %1 Mine").arg(group), QStringLiteral("rename"));
    EXPECT_EQ(renameRefused.value(QStringLiteral("error")).toString(), QStringLiteral("Only group admins can update group details."));

    // Admin on, then off.
    expectOk(alice, QStringLiteral("admin %1 %2 on").arg(group, id(QStringLiteral("bob"))), QStringLiteral("admin"));
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("bob"), adminCode), "bob admin");
    // Carol's first notice: she has none about her own adding, so her count is one although bob
    // had a notice before.
    EXPECT_EQ(countOfType(messagesOn(carol, group, 1), 5), 1) << "carol got the userBecameAdmin notice";
    expectOk(alice, QStringLiteral("admin %1 %2 off").arg(group, id(QStringLiteral("bob"))), QStringLiteral("admin"));
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("bob"), memberCode), "bob no admin");

    // Clear for all: a message of alice reaches both, then alice clears and both follow.
    const QString hello = expectOk(alice, QStringLiteral("send %1 %2").arg(group, quoted(QStringLiteral("{\"text\":\"hello team\"}"))),
                                   QStringLiteral("send"))
                              .value(QStringLiteral("messageId"))
                              .toString();
    for (PeerProcess *peer : {&bob, &carol}) {
        bool received = false;
        // Bob and carol need not hold the same number of notices, so the goal is computed: one
        // notice held means waiting for two messages. Counting only type 5 keeps the goal right
        // when the hello has already arrived.
        for (const auto &value : messagesOn(*peer, group, countOfType(messagesOn(*peer, group, 0), 5) + 1))
            received = received || value.toObject().value(QStringLiteral("id")).toString() == hello;
        EXPECT_TRUE(received) << peer->name().toStdString();
    }
    expectOk(alice, QStringLiteral("clear %1 all").arg(group), QStringLiteral("clear"));
    const QJsonObject emptied =
        alice.command(QStringLiteral("wait-empty %1 %2").arg(group).arg(kCatchUpMs), QStringLiteral("wait-empty"), kCatchUpMs + 10000);
    EXPECT_TRUE(emptied.value(QStringLiteral("ok")).toBool()) << "alice still holds messages of the group";
    // The others keep only the notice that the chat was cleared.
    for (PeerProcess *peer : {&bob, &carol}) {
        QElapsedTimer timer;
        timer.start();
        QJsonArray left = messagesOn(*peer, group, 0);
        // `receive` waits for a number to be reached, but here the number has to fall and one
        // notice has to remain, so the test polls. Both conditions are needed, since a single
        // leftover text would also give a size of one.
        while (!(left.size() == 1 && countOfType(left, 5) == 1) && timer.elapsed() < kCatchUpMs) {
            test::processEventsUntil([] { return false; }, 100);
            left = messagesOn(*peer, group, 0);
        }
        EXPECT_EQ(left.size(), 1) << peer->name().toStdString() << ": " << QJsonDocument(left).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(countOfType(left, 5), 1) << peer->name().toStdString() << " has the cleared-chat notice";
    }
    // Clear for me: only carol's copy goes (she has no other device to tell).
    expectOk(bob, QStringLiteral("send %1 %2").arg(group, quoted(QStringLiteral("{\"text\":\"again\"}"))), QStringLiteral("send"));
    // Carol holds the cleared-chat notice and the new text, alice just the text, hence 2 and 1.
    // Without these waits the text could arrive after carol's clearing and spoil the check for
    // zero.
    messagesOn(carol, group, 2);
    messagesOn(alice, group, 1);
    expectOk(carol, QStringLiteral("clear %1 mine").arg(group), QStringLiteral("clear"));
    EXPECT_EQ(messagesOn(carol, group, 0).size(), 0);
    EXPECT_EQ(messagesOn(alice, group, 1).size(), 1);

    // Remove carol (admin's kick), then bob leaves.
    expectOk(alice, QStringLiteral("remove-members %1 %2").arg(group, id(QStringLiteral("carol"))), QStringLiteral("remove-members"));
    // A removed member's row stays in `members` with status 2, on her own device as well; it is
    // `activeMembers` that shrinks to the two who are left.
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("carol"), 2), "carol removed");
    EXPECT_TRUE(conversationOn(carol, group).value(QStringLiteral("activeMembers")).toArray().size() == 2);
    const QJsonObject notMember = run(carol, QStringLiteral("download-blob ") + blobId, QStringLiteral("download-blob"));
    EXPECT_FALSE(notMember.value(QStringLiteral("ok")).toBool()) << compactJson(notMember).toStdString();
    EXPECT_EQ(notMember.value(QStringLiteral("error")).toString(), QStringLiteral("Could not find that blob"))
        << "a former member gets no download address";
    // carol writes to the group after her removal, to a device she had no session with yet: the
    // message is hers alone, shown not sent, and nothing of it is queued, so it never goes out
    // later, not even once she is a member again and writes anew.
    QString bobDevice;
    // The device id is looked up on the server by bob's user id. He has one device in this test,
    // so it doesn't matter that a later match would replace an earlier one.
    for (const auto &value : server.state().value(QStringLiteral("devices")).toArray()) {
        if (value.toObject().value(QStringLiteral("userId")).toString() == id(QStringLiteral("bob")))
            bobDevice = value.toObject().value(QStringLiteral("id")).toString();
    }
    ASSERT_FALSE(bobDevice.isEmpty());
    // With the session gone, sending to bob's device would need a new one to be set up, which is
    // the case under test.
    expectOk(carol, QStringLiteral("forget-sessions ") + bobDevice, QStringLiteral("forget-sessions"));
    // An ok here says that the command worked and gave a message id, not that anything was
    // delivered. The recipients' statuses are checked below.
    const QString unsent = expectOk(carol, QStringLiteral("send %1 %2").arg(group, quoted(QStringLiteral("{\"text\":\"after removal\"}"))),
                                    QStringLiteral("send"))
                               .value(QStringLiteral("messageId"))
                               .toString();
    // run() waits 60 s, longer than the 30 s given to the peer, so a queue that doesn't empty
    // comes back as the peer's own failed answer.
    EXPECT_TRUE(
        run(carol, QStringLiteral("wait-idle %1").arg(kCatchUpMs), QStringLiteral("wait-idle")).value(QStringLiteral("ok")).toBool())
        << "carol still has rows of it queued";
    const QJsonArray unsentTo = run(carol, QStringLiteral("show ") + unsent, QStringLiteral("show"))
                                    .value(QStringLiteral("message"))
                                    .toObject()
                                    .value(QStringLiteral("recipients"))
                                    .toArray();
    // Without this an empty list would let the loop below pass with nothing checked.
    EXPECT_FALSE(unsentTo.isEmpty());
    // This 2 is a recipient status, meaning not sent. It is unrelated to the member status 2 used
    // for a removed member.
    for (const auto &value : unsentTo)
        EXPECT_EQ(value.toObject().value(QStringLiteral("status")).toInt(), 2) << compactJson(value.toObject()).toStdString();
    // Back in the group: her own device, told by the group's CONVERSATION_added, makes her a member
    // again at once (no restart, no full sync), and what she writes there reaches both others.
    expectOk(alice, QStringLiteral("add-members %1 %2").arg(group, id(QStringLiteral("carol"))), QStringLiteral("add-members"));
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("carol"), memberCode), "carol back");
    EXPECT_TRUE(conversationOn(carol, group).value(QStringLiteral("activeMembers")).toArray().contains(id(QStringLiteral("carol"))));
    expectOk(carol, QStringLiteral("send %1 %2").arg(group, quoted(QStringLiteral("{\"text\":\"back in the team\"}"))),
             QStringLiteral("send"));
    for (PeerProcess *peer : {&alice, &bob}) {
        EXPECT_TRUE(run(*peer,
                        QStringLiteral("wait-message %1 %2 %3").arg(group, quoted(QStringLiteral("back in the team"))).arg(kCatchUpMs),
                        QStringLiteral("wait-message"))
                        .value(QStringLiteral("ok"))
                        .toBool())
            << peer->name().toStdString() << " never got carol's message";
    }
    // The log is read once carol's queue is empty, so a late delivery of the old message would
    // already be in it.
    EXPECT_TRUE(
        run(carol, QStringLiteral("wait-idle %1").arg(kCatchUpMs), QStringLiteral("wait-idle")).value(QStringLiteral("ok")).toBool());
    // An attempt that the server refused is allowed. Since a GraphQL answer can have HTTP status
    // 200 and still list errors, a message counts as taken only with status 200 and no errors.
    for (const auto &value : server.requestLog()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("operationName")).toString() == QStringLiteral("AddMessageMutation")
            && entry.value(QStringLiteral("variables")).toObject().value(QStringLiteral("messageId")).toString() == unsent)
            EXPECT_FALSE(entry.value(QStringLiteral("status")).toInt() == 200 && entry.value(QStringLiteral("errors")).toArray().isEmpty())
                << "the message shown not sent was taken by the server: " << compactJson(entry).toStdString();
    }
    expectOk(alice, QStringLiteral("remove-members %1 %2").arg(group, id(QStringLiteral("carol"))), QStringLiteral("remove-members"));
    expectAgreement({&alice, &bob, &carol}, group, memberStatus(QStringLiteral("carol"), 2), "carol removed again");

    expectOk(bob, QStringLiteral("leave %1").arg(group), QStringLiteral("leave"));
    // Leaving gives status 3, distinct from the 2 of a removal. Carol is not asked, as she is no
    // longer in the group.
    agreed = expectAgreement({&alice, &bob}, group, memberStatus(QStringLiteral("bob"), 3), "bob left");
    EXPECT_EQ(conversationOn(alice, group).value(QStringLiteral("activeMembers")).toArray(), QJsonArray{id(QStringLiteral("alice"))});

    // Delete: gone from the lists of alice and of the members who left, everywhere deleted.
    expectOk(alice, QStringLiteral("delete-group %1").arg(group), QStringLiteral("delete-group"));
    // No waiting: alice gave the order, so her own database must show the deletion by the time the
    // command has answered.
    const QJsonObject last = conversationOn(alice, group);
    EXPECT_FALSE(last.value(QStringLiteral("conversation")).toObject().value(QStringLiteral("deleted_at")).isNull());
    EXPECT_FALSE(last.value(QStringLiteral("listed")).toBool());
    for (const auto &value : last.value(QStringLiteral("members")).toArray())
        EXPECT_FALSE(value.toObject().value(QStringLiteral("deleted_at")).isNull()) << "the deleting device marks its member rows";

    // One-to-one: made once, found by the partner, deleted for both.
    const QString direct = expectOk(alice, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("bob"))), QStringLiteral("one-to-one"))
                               .value(QStringLiteral("conversationId"))
                               .toString();
    // Alice has the plain member status although she made the conversation; a one-to-one has no
    // admin for its maker.
    expectAgreement({&alice, &bob}, direct, memberStatus(QStringLiteral("alice"), memberCode), "one-to-one");
    // Asking again must give the id of the existing conversation, not create a second one.
    EXPECT_EQ(expectOk(alice, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("bob"))), QStringLiteral("one-to-one"))
                  .value(QStringLiteral("conversationId"))
                  .toString(),
              direct);
    EXPECT_EQ(expectOk(bob, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))), QStringLiteral("one-to-one"))
                  .value(QStringLiteral("conversationId"))
                  .toString(),
              direct)
        << "bob finds the same conversation";
    EXPECT_FALSE(conversationOn(bob, direct).value(QStringLiteral("listed")).toBool()) << "not listed without messages";
    expectOk(bob, QStringLiteral("delete-conversation %1").arg(direct), QStringLiteral("delete-conversation"));
    // The condition is written out because conversationField() needs an exact value and the time
    // of deletion is not known beforehand. It then has to hold on alice's device too, although bob
    // did the deleting.
    expectAgreement(
        {&alice, &bob}, direct,
        [](const QJsonObject &answer) {
            return !answer.value(QStringLiteral("conversation")).toObject().value(QStringLiteral("deleted_at")).isNull();
        },
        "one-to-one deleted");
}

} // namespace
} // namespace tolvic
