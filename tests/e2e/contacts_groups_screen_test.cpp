// The contacts screen, the conversation dialogs and the request, notice and call bubbles end to
// end: alice in the program's window (the screen driver), bob and carol as peer programs, all on
// the local API server.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "backend/database/stored_enums.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Groups#pass1");
// Every wait for a peer to catch up is bounded by this.
constexpr int kCatchUpMs = 60000;
// Contacts besides bob and carol: with them, one more than a group may hold besides its creator.
constexpr int kExtras = 24;

// A picture a user might pick, straight from a camera: red on the left, blue on the right.
QImage twoColourPicture()
{
    QImage picture(2400, 1500, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = picture.width() / 2; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(0, 0, 255));
    }
    return picture;
}

QString extra(int i)
{
    return QStringLiteral("extra%1").arg(i, 2, 10, QChar(u'0'));
}

class ContactsGroupsScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        QStringList names{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
        for (int i = 0; i < kExtras; ++i)
            names << extra(i);
        seedCompany(names, QStringLiteral("Groups"), kPassword);
    }

    // Starts peers side by side (name → user) and signs them in one after the other, in the order
    // given; answers their device ids (empty on failure).
    QStringList startPeers(const std::vector<std::pair<QString, QString>> &who)
    {
        for (const auto &[name, user] : who) {
            peers[name] = std::make_unique<PeerProcess>(name, root.filePath(name), base);
            EXPECT_TRUE(peers[name]->launch()) << name.toStdString();
        }
        QStringList devices;
        for (const auto &[name, user] : who) {
            PeerProcess &peer = *peers[name];
            const QJsonObject ready = peer.waitReady(120000);
            EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
                << name.toStdString() << ": " << peer.output().right(2000).toStdString();
            const QJsonObject signedIn =
                peer.command(QStringLiteral("sign-in %1 %2").arg(email(user), quoted(kPassword)), QStringLiteral("signIn"), 60000);
            EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << name.toStdString() << ": " << compactJson(signedIn).toStdString();
            devices << signedIn.value(QStringLiteral("deviceId")).toString();
        }
        return devices;
    }

    // Alice's window: launchWindow() starts it (the slowest start, so first, beside the peers'),
    // signInWindow() waits until it is drawn and signs in through the sign-in screen.
    void launchWindow()
    {
        window = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
        ASSERT_TRUE(window->launch());
    }
    void signInWindow()
    {
        ASSERT_TRUE(window);
        ASSERT_FALSE(window->waitReady(120000).isEmpty()) << window->output().right(4000).toStdString();
        ASSERT_TRUE(window->signIn(email(QStringLiteral("alice")), kPassword));
    }

    // The server's conversations of `type` ("COUPLED" or "GROUP") whose members are exactly `names`.
    QJsonArray serverConversationsOf(const QString &type, const QStringList &names)
    {
        QStringList wanted;
        for (const QString &name : names)
            wanted << id(name);
        wanted.sort();
        QJsonArray out;
        for (const auto &value : server.state().value(QStringLiteral("conversations")).toArray()) {
            const QJsonObject conversation = value.toObject();
            if (conversation.value(QStringLiteral("conversationType")).toString() != type)
                continue;
            QStringList members;
            for (const auto &member : conversation.value(QStringLiteral("members")).toArray())
                members << member.toObject().value(QStringLiteral("userId")).toString();
            members.sort();
            if (members == wanted)
                out.append(conversation);
        }
        return out;
    }

    // How many requests of the operation the server logged.
    int requestsOf(const QString &operationName)
    {
        int n = 0;
        for (const auto &entry : server.requestLog())
            n += entry.toObject().value(QStringLiteral("operationName")).toString() == operationName ? 1 : 0;
        return n;
    }

    // Asks the peer for its messages of the conversation until `holds` is true for them.
    QJsonArray waitMessages(PeerProcess &peer, const QString &conversationId, const std::function<bool(const QJsonArray &)> &holds)
    {
        QElapsedTimer timer;
        timer.start();
        QJsonArray messages;
        do {
            messages = peer.command(QStringLiteral("messages ") + conversationId, QStringLiteral("messages"))
                           .value(QStringLiteral("messages"))
                           .toArray();
            if (holds(messages))
                return messages;
            processEventsUntil([] { return false; }, 200);
        } while (timer.elapsed() < kCatchUpMs);
        ADD_FAILURE() << peer.name().toStdString() << " never got the messages wanted: " << QJsonDocument(messages).toJson().toStdString();
        return messages;
    }

    static std::function<bool(const QJsonArray &)> hasNotice(int type, const QString &userId)
    {
        return [type, userId](const QJsonArray &messages) {
            for (const auto &value : messages) {
                const QJsonObject notice = value.toObject().value(QStringLiteral("system")).toObject();
                if (notice.value(QStringLiteral("type")).toInt() == type
                    && notice.value(QStringLiteral("subject_user_id")).toString() == userId)
                    return true;
            }
            return false;
        };
    }

    QString sent(PeerProcess &peer, const QString &line)
    {
        const QString command = QProcess::splitCommand(line).value(0);
        const QJsonObject answer = peer.command(line, command, 60000);
        EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << line.toStdString() << ": " << compactJson(answer).toStdString();
        return answer.value(command == QLatin1String("one-to-one") ? QStringLiteral("conversationId") : QStringLiteral("messageId"))
            .toString();
    }

    std::unique_ptr<DriverProcess> window;
    std::map<QString, std::unique_ptr<PeerProcess>> peers;
};

TEST_F(ContactsGroupsScreenTest, ContactsMessageOnceThenAGroupIsCreatedAndManagedAndATwentySixthContactIsRefused)
{
    launchWindow();
    ASSERT_FALSE(HasFatalFailure());
    startPeers({{QStringLiteral("bob"), QStringLiteral("bob")}, {QStringLiteral("carol"), QStringLiteral("carol")}});
    ASSERT_FALSE(HasFailure());
    signInWindow();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    PeerProcess &carol = *peers[QStringLiteral("carol")];

    // Contacts: "bo" narrows the list to bob, and Message, clicked twice, opens one conversation.
    ASSERT_TRUE(alice.did(QStringLiteral("click Contacts role=PageTab")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-route /contacts")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Carol Groups\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Searching for someone?\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type bo")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Carol Groups\" gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Bob Groups\" at=0")));
    server.clearRequestLog();
    ASSERT_TRUE(alice.did(QStringLiteral("click Message role=Button in=\"Bob Groups\" count=2")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-route /messages")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Groups\" role=Heading")));
    EXPECT_EQ(requestsOf(QStringLiteral("CreateConversationMutation")), 1);
    EXPECT_EQ(serverConversationsOf(QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}).size(), 1)
        << compactJson(server.state()).toStdString();

    // A group with bob and carol and a picture picked through the file dialog: both peers list
    // it with its members and that picture.
    const QString picturePath = root.filePath(QStringLiteral("launch crew.png"));
    ASSERT_TRUE(twoColourPicture().save(picturePath, "PNG"));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"New conversation\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Create Group\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Select image\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("choose-file ") + quoted(picturePath)));
    EXPECT_EQ(alice.lastAnswer().value(QStringLiteral("dialog")).toString(), QStringLiteral("Select image"));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Group picture\" role=Graphic")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Group name\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"Launch crew\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Groups\" role=CheckBox")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Carol Groups\" role=CheckBox")));
    server.clearRequestLog();
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Create Group (2)\" role=Button count=2")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Group created successfully\" match=contains")));
    QString group;
    QString picture;
    {
        const QJsonArray groups =
            serverConversationsOf(QStringLiteral("GROUP"), {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")});
        ASSERT_EQ(groups.size(), 1) << compactJson(server.state()).toStdString();
        group = groups.at(0).toObject().value(QStringLiteral("id")).toString();
        // The picture was uploaded before the success toast showed.
        picture = groups.at(0).toObject().value(QStringLiteral("image")).toString();
        ASSERT_FALSE(picture.isEmpty()) << "the group has no picture on the server: " << compactJson(groups.at(0).toObject()).toStdString();
    }
    EXPECT_EQ(requestsOf(QStringLiteral("CreateConversationMutation")), 1);
    QString pictureHash;
    for (PeerProcess *peer : {&bob, &carol}) {
        QElapsedTimer timer;
        timer.start();
        QJsonObject listed;
        do {
            listed = peer->command(QStringLiteral("conversation ") + group, QStringLiteral("conversation"));
            const QJsonObject row = listed.value(QStringLiteral("conversation")).toObject();
            if (row.value(QStringLiteral("title")).toString() == QStringLiteral("Launch crew")
                && row.value(QStringLiteral("logo")).toString() == picture && listed.value(QStringLiteral("members")).toArray().size() == 3
                && listed.value(QStringLiteral("listed")).toBool())
                break;
            processEventsUntil([] { return false; }, 200);
        } while (timer.elapsed() < kCatchUpMs);
        const QJsonObject row = listed.value(QStringLiteral("conversation")).toObject();
        EXPECT_EQ(row.value(QStringLiteral("title")).toString(), QStringLiteral("Launch crew"))
            << peer->name().toStdString() << ": " << compactJson(listed).toStdString();
        EXPECT_EQ(row.value(QStringLiteral("logo")).toString(), picture) << peer->name().toStdString();
        EXPECT_EQ(listed.value(QStringLiteral("members")).toArray().size(), 3) << peer->name().toStdString();
        EXPECT_TRUE(listed.value(QStringLiteral("listed")).toBool()) << peer->name().toStdString();
        // The picture the peer reads is the one alice picked, re-encoded as JPEG and scaled down to
        // 1024 pixels on its longer side: same proportions, same colours.
        const QJsonObject downloaded = peer->command(QStringLiteral("download-blob ") + picture, QStringLiteral("download-blob"), 60000);
        ASSERT_TRUE(downloaded.value(QStringLiteral("ok")).toBool())
            << peer->name().toStdString() << ": " << compactJson(downloaded).left(2000).toStdString();
        const QByteArray bytes = QByteArray::fromBase64(downloaded.value(QStringLiteral("base64")).toString().toLatin1());
        EXPECT_TRUE(bytes.startsWith("\xFF\xD8\xFF")) << peer->name().toStdString() << ": not a JPEG";
        const QImage got = QImage::fromData(bytes);
        ASSERT_EQ(got.size(), QSize(1024, 640)) << peer->name().toStdString();
        for (const auto &[x, rgb] : {std::pair{170, qRgb(255, 0, 0)}, std::pair{850, qRgb(0, 0, 255)}}) {
            const QRgb pixel = got.pixel(x, 320);
            EXPECT_LT(std::abs(qRed(pixel) - qRed(rgb)) + std::abs(qGreen(pixel) - qGreen(rgb)) + std::abs(qBlue(pixel) - qBlue(rgb)), 60)
                << peer->name().toStdString() << " at x=" << x << ": " << std::hex << pixel;
        }
        // Both peers read the same bytes.
        const QString hash = downloaded.value(QStringLiteral("sha256")).toString();
        EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()), hash);
        if (pictureHash.isEmpty())
            pictureHash = hash;
        EXPECT_EQ(hash, pictureHash) << peer->name().toStdString();
    }

    // Group information from the conversation's options: bob becomes admin, carol is removed;
    // the notices show on alice's screen and reach the peers.
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Launch crew\" role=Heading")));
    // (Every click waits until no dialog is left over the window, the creation dialog included.)
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Conversation options\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Group Info\" role=MenuItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"3 members\" in=\"Group Info\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Make admin\" role=Button in=\"Bob Groups\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Remove admin\" role=Button in=\"Bob Groups\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Remove role=Button in=\"Carol Groups\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Remove role=Button in=\"Remove member\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"2 members\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button in=\"Group Info\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Bob Groups is now a group admin\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Carol Groups was removed from the group\"")));
    const int becameAdmin = static_cast<int>(SystemMessageType::userBecameAdmin);
    const int kicked = static_cast<int>(SystemMessageType::adminKickedUser);
    waitMessages(bob, group, [&](const QJsonArray &m) {
        return hasNotice(becameAdmin, id(QStringLiteral("bob")))(m) && hasNotice(kicked, id(QStringLiteral("carol")))(m);
    });
    // Carol's copy of the group no longer counts her as a member.
    {
        QElapsedTimer timer;
        timer.start();
        QJsonArray active;
        do {
            active = carol.command(QStringLiteral("conversation ") + group, QStringLiteral("conversation"))
                         .value(QStringLiteral("activeMembers"))
                         .toArray();
            if (!active.contains(id(QStringLiteral("carol"))))
                break;
            processEventsUntil([] { return false; }, 200);
        } while (timer.elapsed() < kCatchUpMs);
        EXPECT_FALSE(active.contains(id(QStringLiteral("carol")))) << QJsonDocument(active).toJson().toStdString();
    }

    // A new group: the 26th contact ticked shows the toast and stays unticked.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"New conversation\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Create Group\" role=Button")));
    QStringList everyone{QStringLiteral("Bob Groups"), QStringLiteral("Carol Groups")};
    for (int i = 0; i < kExtras; ++i)
        everyone << QStringLiteral("Extra%1 Groups").arg(i, 2, 10, QChar(u'0'));
    for (int i = 0; i < everyone.size(); ++i) {
        // Each contact found through the search, so that its row shows.
        ASSERT_TRUE(alice.did(QStringLiteral("click \"Search contacts...\" role=EditableText")));
        ASSERT_TRUE(alice.did(QStringLiteral("key Ctrl+A")));
        ASSERT_TRUE(alice.did(QStringLiteral("type ") + quoted(everyone[i].section(u' ', 0, 0))));
        ASSERT_TRUE(alice.did(QStringLiteral("click %1 role=CheckBox").arg(quoted(everyone[i]))));
    }
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Cannot add more than 25 members to a group\" match=contains")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Create Group (25)\" role=Button")));

    EXPECT_EQ(alice.quit(60000), 0);
}

// From the keyboard alone in a list taller than the dialog: the contact list is one stop of the Tab
// key. Tab from the search field brings the focus to the first contact; the arrow keys, Home, End
// and the page keys reach every contact in their order, each focused row scrolled into view whole
// (below the section label kept at the top); Space ticks the focused one. One Tab leaves the list
// from whichever row, to "Create Group (n)", where Space makes no group: Return on it does.
TEST_F(ContactsGroupsScreenTest, TheContactListIsOneTabStopItsKeysReachEveryContactAndOnlyAPressOnCreateMakesTheGroup)
{
    launchWindow();
    ASSERT_FALSE(HasFatalFailure());
    signInWindow();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    QStringList everyone{QStringLiteral("Bob Groups"), QStringLiteral("Carol Groups")};
    for (int i = 0; i < kExtras; ++i)
        everyone << QStringLiteral("Extra%1 Groups").arg(i, 2, 10, QChar(u'0'));

    ASSERT_TRUE(alice.did(QStringLiteral("click \"New conversation\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Create Group\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Group name\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"Keyboard crew\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts %1").arg(quoted(everyone.first()))));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Search contacts...\" role=EditableText")));
    server.clearRequestLog();

    // What holds the keyboard focus (role and name), and for a contact whether its whole row is
    // on screen inside the list (a row of the list shows it at its full height).
    struct Focus {
        QString role;
        QString name;
        bool wholeInView = false;
    };
    const auto focused = [&] {
        const QJsonObject screen = alice.act(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject();
        const QJsonObject focus = screen.value(QStringLiteral("focus")).toObject();
        Focus out{focus.value(QStringLiteral("role")).toString(), focus.value(QStringLiteral("name")).toString()};
        QJsonArray listRect;
        double rowHeight = 0;
        for (const auto &list : screen.value(QStringLiteral("lists")).toArray()) {
            if (list.toObject().value(QStringLiteral("name")).toString() != QLatin1String("Contacts"))
                continue;
            listRect = list.toObject().value(QStringLiteral("rect")).toArray();
            for (const auto &row : list.toObject().value(QStringLiteral("rows")).toArray())
                rowHeight = std::max(rowHeight, row.toObject().value(QStringLiteral("rect")).toArray().at(3).toDouble());
        }
        for (const auto &dialog : screen.value(QStringLiteral("dialogs")).toArray()) {
            for (const auto &value : dialog.toObject().value(QStringLiteral("items")).toArray()) {
                const QJsonObject item = value.toObject();
                if (out.role != QLatin1String("CheckBox") || !item.value(QStringLiteral("focused")).toBool()
                    || item.value(QStringLiteral("name")).toString() != out.name)
                    continue;
                const QJsonArray rect = item.value(QStringLiteral("rect")).toArray();
                const double top = rect.at(1).toDouble();
                const double height = rect.at(3).toDouble();
                out.wholeInView = listRect.size() == 4 && height >= rowHeight && top >= listRect.at(1).toDouble()
                                  && top + height <= listRect.at(1).toDouble() + listRect.at(3).toDouble();
            }
        }
        return out;
    };
    // Presses `key` and answers the index of the contact that then holds the focus, shown whole
    // with its focus ring.
    const auto press = [&](const QString &key) {
        EXPECT_TRUE(alice.did(QStringLiteral("key ") + key));
        const Focus now = focused();
        EXPECT_TRUE(
            alice.did(QStringLiteral("wait-property %1 role=CheckBox property=visualFocus equals=true timeout=5000").arg(quoted(now.name))))
            << now.name.toStdString() << " shows no focus ring after " << key.toStdString();
        const qsizetype index = now.role == QLatin1String("CheckBox") ? everyone.indexOf(now.name) : -1;
        EXPECT_GE(index, 0) << key.toStdString()
                            << " left no contact focused: " << compactJson(alice.act(QStringLiteral("dump"))).toStdString();
        EXPECT_TRUE(now.wholeInView) << now.name.toStdString() << " holds the focus after " << key.toStdString()
                                     << " but is not shown whole: " << compactJson(alice.act(QStringLiteral("dump"))).toStdString();
        return index;
    };

    // One Tab: the first contact. Down reaches every one in turn; Space ticks three.
    ASSERT_EQ(press(QStringLiteral("Tab")), 0);
    const QList<qsizetype> ticked{1, 13, everyone.size() - 1};
    for (qsizetype i = 0; i < everyone.size(); ++i) {
        if (i > 0)
            ASSERT_EQ(press(QStringLiteral("Down")), i);
        if (ticked.contains(i)) {
            ASSERT_TRUE(alice.did(QStringLiteral("key Space")));
            ASSERT_TRUE(
                alice.did(QStringLiteral("wait-property %1 role=CheckBox property=isChecked equals=true").arg(quoted(everyone[i]))));
        }
    }
    EXPECT_EQ(press(QStringLiteral("Down")), everyone.size() - 1) << "past the last contact";
    // Up a few, each shown whole again below the section label kept at the top.
    for (qsizetype i = everyone.size() - 2; i >= everyone.size() - 10; --i)
        ASSERT_EQ(press(QStringLiteral("Up")), i);
    EXPECT_EQ(press(QStringLiteral("Home")), 0);
    EXPECT_EQ(press(QStringLiteral("Up")), 0) << "before the first contact";
    EXPECT_EQ(press(QStringLiteral("End")), everyone.size() - 1);
    const qsizetype pageUp = press(QStringLiteral("PgUp"));
    EXPECT_GT(pageUp, 1);
    EXPECT_LT(pageUp, everyone.size() - 2) << "Page Up moves by more than a row";
    const qsizetype pageDown = press(QStringLiteral("PgDown"));
    EXPECT_GT(pageDown, pageUp + 1);
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Create Group (3)\" role=Button")));

    // One Tab leaves the list from the middle of it; Shift+Tab comes back to the same contact,
    // and one more goes on to the search field above the list.
    ASSERT_TRUE(alice.did(QStringLiteral("key Tab")));
    EXPECT_EQ(focused().name, QStringLiteral("Create Group (3)")) << compactJson(alice.act(QStringLiteral("dump"))).toStdString();
    EXPECT_EQ(press(QStringLiteral("Shift+Tab")), pageDown);
    ASSERT_TRUE(alice.did(QStringLiteral("key Shift+Tab")));
    EXPECT_EQ(focused().name, QStringLiteral("Search contacts...")) << compactJson(alice.act(QStringLiteral("dump"))).toStdString();

    // Tab and Space as a run of ticking would go on: through the list to "Create Group (3)",
    // where Space makes no group.
    ASSERT_TRUE(alice.did(QStringLiteral("key Tab count=2")));
    EXPECT_EQ(focused().name, QStringLiteral("Create Group (3)")) << compactJson(alice.act(QStringLiteral("dump"))).toStdString();
    ASSERT_TRUE(alice.did(QStringLiteral("key Space")));
    // A creation would have begun with the key (the button busy and disabled, then the dialog gone).
    EXPECT_TRUE(alice.did(QStringLiteral("wait-property \"Create Group (3)\" role=Button property=enabled equals=true")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Create New Group\"")));
    EXPECT_EQ(requestsOf(QStringLiteral("CreateConversationMutation")), 0);

    // Return on the button makes it, with the three ticked contacts.
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Group created successfully\" match=contains")));
    EXPECT_EQ(requestsOf(QStringLiteral("CreateConversationMutation")), 1);
    EXPECT_EQ(
        serverConversationsOf(QStringLiteral("GROUP"), {QStringLiteral("alice"), QStringLiteral("carol"), extra(11), extra(23)}).size(), 1)
        << compactJson(server.state()).toStdString();

    EXPECT_EQ(alice.quit(60000), 0);
}

// Joined emoji with U+FE0F (the heart on fire, the rainbow flag, the eye in a speech bubble) begin
// three names, each its own section: the section header draws the emoji as one glyph, about as
// wide as it is high (its parts side by side are twice as wide), in the New Conversation list and
// in the Create Group list.
TEST_F(ContactsGroupsScreenTest, AJoinedEmojiIsOneGlyphInTheSectionHeadersOfBothContactLists)
{
    const std::vector<std::pair<QString, QString>> joined{
        {QStringLiteral("ember"), QStringLiteral("\u2764\ufe0f\u200d\U0001f525")},
        {QStringLiteral("pride"), QStringLiteral("\U0001f3f3\ufe0f\u200d\U0001f308")},
        {QStringLiteral("witness"), QStringLiteral("\U0001f441\ufe0f\u200d\U0001f5e8\ufe0f")}};
    QJsonArray users;
    QStringList names;
    for (const auto &[user, emoji] : joined) {
        names << emoji + QStringLiteral(" ") + user + QStringLiteral(" Glyph");
        users.append(QJsonObject{{"id", id(user)},
                                 {"email", email(user)},
                                 {"firstName", emoji + QStringLiteral(" ") + user},
                                 {"lastName", QStringLiteral("Glyph")},
                                 {"companyId", id(QStringLiteral("company"))}});
    }
    server.seed(QJsonObject{{"users", users}});
    launchWindow();
    ASSERT_FALSE(HasFatalFailure());
    signInWindow();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;

    // Each header's ink (what differs from the strip's own colour, line by line) in the band just
    // above its section's one row, left half of the list: its width and height in pixels.
    const auto checkHeaders = [&](const QString &where) {
        SCOPED_TRACE(where.toStdString());
        for (const QString &name : names)
            ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts %1").arg(quoted(name))));
        const QJsonObject screen = alice.act(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject();
        const QString path = root.filePath(QStringLiteral("headers.png"));
        ASSERT_TRUE(alice.did(QStringLiteral("screenshot %1").arg(quoted(path))));
        const QImage picture = QImage(path).convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(picture.isNull());
        const double scale = double(picture.width()) / screen.value(QStringLiteral("width")).toDouble();
        QJsonArray listRect;
        std::map<QString, QJsonArray> rowRects;
        for (const auto &list : screen.value(QStringLiteral("lists")).toArray()) {
            if (list.toObject().value(QStringLiteral("name")).toString() != QLatin1String("Contacts"))
                continue;
            listRect = list.toObject().value(QStringLiteral("rect")).toArray();
            for (const auto &row : list.toObject().value(QStringLiteral("rows")).toArray()) {
                for (const auto &text : row.toObject().value(QStringLiteral("texts")).toArray())
                    rowRects[text.toString()] = row.toObject().value(QStringLiteral("rect")).toArray();
            }
        }
        ASSERT_EQ(listRect.size(), 4) << compactJson(screen).toStdString();
        for (std::size_t i = 0; i < joined.size(); ++i) {
            SCOPED_TRACE(joined[i].first.toStdString());
            const QJsonArray row = rowRects[names[int(i)]];
            ASSERT_EQ(row.size(), 4) << compactJson(screen).toStdString();
            const int left = int(listRect.at(0).toDouble() * scale);
            const int right = int((listRect.at(0).toDouble() + listRect.at(2).toDouble() / 2) * scale);
            const int bottom = int(row.at(1).toDouble() * scale) - 2;
            const int top = std::max(int(listRect.at(1).toDouble() * scale), bottom - int(40 * scale));
            QRect ink;
            for (int y = top; y <= bottom; ++y) {
                const QRgb strip = picture.pixel(left + 4, y);
                for (int x = left + 8; x < right; ++x) {
                    const QRgb p = picture.pixel(x, y);
                    if (std::abs(qRed(p) - qRed(strip)) + std::abs(qGreen(p) - qGreen(strip)) + std::abs(qBlue(p) - qBlue(strip)) > 90)
                        ink |= QRect(x, y, 1, 1);
                }
            }
            EXPECT_GE(ink.height(), int(10 * scale)) << "the header draws nothing";
            EXPECT_LE(ink.width(), ink.height() * 3 / 2) << "the header draws " << ink.width() << " × " << ink.height()
                                                         << " pixels: more than one glyph (" << path.toStdString() << ")";
        }
    };

    ASSERT_TRUE(alice.did(QStringLiteral("click \"New conversation\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Search contacts...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type Glyph")));
    checkHeaders(QStringLiteral("New Conversation"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Create Group\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Search contacts...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type Glyph")));
    checkHeaders(QStringLiteral("Create Group"));
    EXPECT_EQ(alice.quit(60000), 0);
}

// A tooltip shows while the pointer rests on its button and goes when the button opens something:
// the "Add attachment" menu, the "Edit group" dialog.
TEST_F(ContactsGroupsScreenTest, ATooltipGoesWhenItsButtonOpensAMenuOrADialog)
{
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{
                                                  {"id", QStringLiteral("tips-") + tag},
                                                  {"name", "Tip crew"},
                                                  {"conversationType", "GROUP"},
                                                  {"participants", QJsonArray{id(QStringLiteral("alice")), id(QStringLiteral("bob"))}},
                                                  {"admins", QJsonArray{id(QStringLiteral("alice"))}},
                                              }}}});
    launchWindow();
    ASSERT_FALSE(HasFatalFailure());
    signInWindow();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Tip crew\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Tip crew\" role=ListItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Tip crew\" role=Heading")));

    ASSERT_TRUE(alice.did(QStringLiteral("hover \"Add attachment\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Add attachment\" role=ToolTip")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Add attachment\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text Image role=MenuItem")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Add attachment\" role=ToolTip gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text Image role=MenuItem gone=1")));

    ASSERT_TRUE(alice.did(QStringLiteral("click \"Conversation options\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Group Info\" role=MenuItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("hover \"Edit group\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Edit group\" role=ToolTip")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Edit group\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Group name\" role=EditableText in=\"Edit group\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Edit group\" role=ToolTip gone=1")));

    EXPECT_EQ(alice.quit(60000), 0);
}

TEST_F(ContactsGroupsScreenTest, ASaveRequestIsAcceptedOnTheScreenAndCallRecordsShowTheirDuration)
{
    // Alice's phone sends the locked file; the desktop sign-in after it leaves the phone in place.
    launchWindow();
    ASSERT_FALSE(HasFatalFailure());
    const QStringList devices =
        startPeers({{QStringLiteral("alice-phone"), QStringLiteral("alice")}, {QStringLiteral("bob"), QStringLiteral("bob")}});
    ASSERT_FALSE(HasFailure());
    const QString phone = devices.value(0);
    ASSERT_FALSE(phone.isEmpty());
    server.control("POST", QStringLiteral("device-type"), QJsonObject{{"deviceId", phone}, {"deviceType", "PHONE"}});
    signInWindow();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    PeerProcess &alicePhone = *peers[QStringLiteral("alice-phone")];
    PeerProcess &bob = *peers[QStringLiteral("bob")];

    const QString direct = sent(bob, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
    ASSERT_FALSE(direct.isEmpty());
    const QString path = root.filePath(QStringLiteral("plan.pdf"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n% the plan\n");
    }
    // The phone must know the conversation before it can send into it.
    {
        QElapsedTimer timer;
        timer.start();
        while (alicePhone.command(QStringLiteral("conversation ") + direct, QStringLiteral("conversation"))
                       .value(QStringLiteral("members"))
                       .toArray()
                       .size()
                   < 2
               && timer.elapsed() < kCatchUpMs)
            processEventsUntil([] { return false; }, 200);
    }
    const QString file = sent(alicePhone, QStringLiteral("send-file %1 %2").arg(direct, quoted(path)));
    ASSERT_FALSE(file.isEmpty());
    const QJsonObject received =
        bob.command(QStringLiteral("attachments 1 %1").arg(kCatchUpMs), QStringLiteral("attachments"), kCatchUpMs + 10000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << compactJson(received).toStdString();
    EXPECT_TRUE(received.value(QStringLiteral("attachments")).toArray().at(0).toObject().value(QStringLiteral("isLocked")).toBool());

    // Alice's own file shows in her window (no unread badge for it).
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Groups\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Groups\" role=ListItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Groups\" role=Heading")));

    // Bob asks; alice's window shows the request with its buttons, Accept answers once.
    const QString request = sent(bob, QStringLiteral("request-save %1 %2").arg(direct, file));
    ASSERT_FALSE(request.isEmpty());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Bob Groups requested to save plan.pdf.\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Accept role=Button count=2")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Save request for plan.pdf approved\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Accept role=Button gone=1")));
    {
        QElapsedTimer timer;
        timer.start();
        QJsonObject listed;
        do {
            listed = bob.command(QStringLiteral("attachments 1 1000"), QStringLiteral("attachments"));
            if (!listed.value(QStringLiteral("attachments")).toArray().at(0).toObject().value(QStringLiteral("isLocked")).toBool(true))
                break;
            processEventsUntil([] { return false; }, 200);
        } while (timer.elapsed() < kCatchUpMs);
        EXPECT_FALSE(listed.value(QStringLiteral("attachments")).toArray().at(0).toObject().value(QStringLiteral("isLocked")).toBool(true))
            << "bob's attachment stays locked: " << compactJson(listed).toStdString();
    }
    // Bob's request row takes the answer in place: one request message, now accepted.
    const QJsonArray bobs = waitMessages(bob, direct, [&](const QJsonArray &messages) {
        for (const auto &value : messages) {
            if (value.toObject().value(QStringLiteral("id")).toString() == request)
                return value.toObject().value(QStringLiteral("request")).toObject().value(QStringLiteral("type")).toInteger()
                       == code(RequestMessageType::acceptRelease);
        }
        return false;
    });
    int answers = 0;
    for (const auto &value : bobs)
        answers += value.toObject().value(QStringLiteral("type")).toInt() == static_cast<int>(MessageType::request) ? 1 : 0;
    EXPECT_EQ(answers, 1) << "the request alone: " << QJsonDocument(bobs).toJson().toStdString();

    // Call records from bob: a negative duration reads as none.
    sent(bob, QStringLiteral("call-history %1 -5000 0 completed").arg(direct));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Voice call\" 0s")));
    sent(bob, QStringLiteral("call-history %1 65000 1 completed").arg(direct));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Video call\" \"1m 5s\"")));

    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
