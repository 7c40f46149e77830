// The messages screen end to end: alice in the program's window (the screen driver), bob and
// carol as peer programs, all on the local API server.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/run_task.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRectF>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Screen#pass1");

// A row's texts, as the driver read them.
QStringList rowTexts(const QJsonObject &answer)
{
    QStringList out;
    for (const auto &text : answer.value(QStringLiteral("row")).toObject().value(QStringLiteral("texts")).toArray())
        out.append(text.toString());
    return out;
}

QRectF rectOf(const QJsonObject &object)
{
    const QJsonArray r = object.value(QStringLiteral("rect")).toArray();
    return QRectF(r.at(0).toDouble(), r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble());
}

// The lists the window shows, by accessible name.
std::map<QString, QJsonObject> listsOf(const QJsonObject &dump)
{
    std::map<QString, QJsonObject> out;
    for (const auto &list : dump.value(QStringLiteral("screen")).toObject().value(QStringLiteral("lists")).toArray())
        out[list.toObject().value(QStringLiteral("name")).toString()] = list.toObject();
    return out;
}

// A text of about `size` characters that starts "<name> begins here." and ends "<name> ends
// here.", in lines of some 40 words.
QString longText(const QString &name, qsizetype size)
{
    QString text = name + QStringLiteral(" begins here.");
    for (int word = 0; text.size() < size; ++word)
        text += QStringLiteral(" word %1 of %2,").arg(word).arg(name) + (word % 40 == 39 ? QStringLiteral("\n") : QString());
    return text + QLatin1Char(' ') + name + QStringLiteral(" ends here.");
}

const QString kListStill = QStringLiteral("wait-property Messages role=List property=moving equals=false");

// Where the message list and the part of the message text containing `part` that shows inside
// it lie, once the list stands still: the same on four frames drawn one after the other, the list
// not moving (rows that learn their height late move what lies beside them a frame or two later,
// and the pane lays out its composer below the list as it opens). Empty when the text does not
// show or the list never stands still.
struct StillPlace {
    QRectF list;
    QRectF text;
};
StillPlace stillPlaceOf(DriverProcess &window, const QString &part)
{
    const QString drawn = QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages drawn=1").arg(quoted(part));
    StillPlace last;
    int same = 0;
    for (int frame = 0; frame < 300 && same < 3; ++frame) {
        const QJsonObject list = window.act(QStringLiteral("read Messages role=List property=moving"));
        if (!list.value(QStringLiteral("ok")).toBool() || !window.did(drawn))
            return {};
        const StillPlace now{rectOf(list.value(QStringLiteral("item")).toObject()),
                             rectOf(window.lastAnswer().value(QStringLiteral("item")).toObject())};
        const bool moving = list.value(QStringLiteral("properties")).toObject().value(QStringLiteral("moving")).toBool();
        same = !moving && now.list == last.list && now.text == last.text ? same + 1 : 0;
        last = now;
    }
    return same >= 3 ? last : StillPlace();
}

// Turns the wheel over the message list, `steps` notches at a time (negative: up), until the list
// reads true for `property` (atYBeginning, atYEnd). False when it never does.
bool scrollUntil(DriverProcess &window, int steps, const QString &property)
{
    for (int turn = 0; turn < 150; ++turn) {
        const QJsonObject read = window.act(QStringLiteral("read Messages role=List property=") + property);
        if (read.value(QStringLiteral("properties")).toObject().value(property).toBool())
            return true;
        if (!window.did(QStringLiteral("scroll Messages role=List steps=%1").arg(steps)) || !window.did(kListStill))
            return false;
    }
    return false;
}

class MessagesScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")}, QStringLiteral("Screen"), kPassword);
    }

    // Alice in the window and the given users as peers (each with `peerArguments`), started side
    // by side; every one signs in (alice through the window). Fails the test (fatally) when one
    // does not.
    void startAll(const QStringList &peerNames, const QStringList &peerArguments = {})
    {
        window = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
        ASSERT_TRUE(window->launch());
        for (const QString &name : peerNames) {
            peers[name] = std::make_unique<PeerProcess>(name, root.filePath(name), base, peerArguments);
            ASSERT_TRUE(peers[name]->launch());
        }
        for (const QString &name : peerNames) {
            PeerProcess &peer = *peers[name];
            ASSERT_FALSE(peer.waitReady(120000).isEmpty()) << peer.output().right(2000).toStdString();
            peer.send(QStringLiteral("sign-in %1 %2").arg(email(name), quoted(kPassword)));
        }
        ASSERT_FALSE(window->waitReady(120000).isEmpty()) << window->output().right(4000).toStdString();
        ASSERT_TRUE(window->signIn(email(QStringLiteral("alice")), kPassword));
        for (const QString &name : peerNames) {
            const QJsonObject signedIn = peers[name]->waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
            ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << name.toStdString() << ": " << compactJson(signedIn).toStdString();
        }
        for (const auto &device : server.state().value(QStringLiteral("devices")).toArray()) {
            if (device.toObject().value(QStringLiteral("userId")).toString() == id(QStringLiteral("alice")))
                aliceDevice = device.toObject().value(QStringLiteral("id")).toString();
        }
        ASSERT_FALSE(aliceDevice.isEmpty());
    }

    // Alice in the window and bob as a peer, both signed in, and the one-to-one conversation bob
    // starts with her (empty when something failed).
    QString startWithBob()
    {
        startAll({QStringLiteral("bob")});
        if (HasFatalFailure())
            return {};
        return conversation(*peers[QStringLiteral("bob")], QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
    }

    QString conversation(PeerProcess &peer, const QString &line)
    {
        const QString command = QProcess::splitCommand(line).value(0);
        const QJsonObject made = peer.command(line, command);
        EXPECT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
        return made.value(QStringLiteral("conversationId")).toString();
    }

    QString send(PeerProcess &peer, const QString &conversationId, const QJsonObject &options)
    {
        const QJsonObject sent =
            peer.command(QStringLiteral("send %1 %2").arg(conversationId, quoted(compactJson(options))), QStringLiteral("send"));
        EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
        return sent.value(QStringLiteral("messageId")).toString();
    }

    std::unique_ptr<DriverProcess> window;
    std::map<QString, std::unique_ptr<PeerProcess>> peers;
    QString aliceDevice;
};

TEST_F(MessagesScreenTest, ConversationsFollowNewMessagesLiveAndOpenToTheirBubbles)
{
    // Carol is in the group, so that it has a third member.
    startAll({QStringLiteral("bob"), QStringLiteral("carol")});
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];

    // Each new message brings its conversation to the top with its unread count.
    const QString direct = conversation(bob, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
    ASSERT_FALSE(HasFailure());
    const QString hello = send(bob, direct, QJsonObject{{"text", "hello alice"}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 1 unread\" at=0")));
    const QString group =
        conversation(bob, QStringLiteral("create-group %1 %2,%3")
                              .arg(quoted(QStringLiteral("Screen group")), id(QStringLiteral("alice")), id(QStringLiteral("carol"))));
    ASSERT_FALSE(HasFailure());
    send(bob, group, QJsonObject{{"text", "hello group"}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Screen group, 1 unread\" at=0")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 1 unread\" at=1")));
    send(bob, direct, QJsonObject{{"text", "hello again"}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 2 unread\" at=0")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Screen group, 1 unread\" at=1")));

    // Opened, the conversation shows the bubbles with their times; reading them clears the badge
    // and bob learns that alice read them.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 2 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"hello alice\"")));
    const QStringList bubble = rowTexts(alice.lastAnswer());
    static const QRegularExpression time(QStringLiteral("^(0[1-9]|1[0-2]):[0-5][0-9] (AM|PM)$"));
    EXPECT_TRUE(std::any_of(bubble.begin(), bubble.end(), [](const QString &text) { return time.match(text).hasMatch(); }))
        << bubble.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"hello again\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\" at=0")));
    const QJsonObject read =
        bob.command(QStringLiteral("wait-recipient %1 %2 0 60000").arg(hello, aliceDevice), QStringLiteral("wait-recipient"), 70000);
    EXPECT_TRUE(read.value(QStringLiteral("ok")).toBool()) << "bob never learnt that alice read it: " << compactJson(read).toStdString();

    // Deleted by its author, it reads "Message deleted".
    const QJsonObject deleted = bob.command(QStringLiteral("delete %1").arg(hello), QStringLiteral("delete"));
    EXPECT_TRUE(deleted.value(QStringLiteral("ok")).toBool()) << compactJson(deleted).toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Message deleted\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"hello alice\" gone=1")));

    // Burn after reading: the card, opened, counts down five seconds and then times out.
    const QString burning = send(bob, direct, QJsonObject{{"text", "burns in five"}, {"burn", 5000}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Burn After Reading Message\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"burns in five\" gone=1 timeout=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Burn After Reading Message\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"burns in five\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Burns in 00:0\" match=contains")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Message timed out\" timeout=30000")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"burns in five\" gone=1")));
    // Opened, it was read: bob learns it, and no unread badge stays behind. Nor does one stay for
    // a message that arrives while the conversation is open.
    const QJsonObject burntRead =
        bob.command(QStringLiteral("wait-recipient %1 %2 0 60000").arg(burning, aliceDevice), QStringLiteral("wait-recipient"), 70000);
    EXPECT_TRUE(burntRead.value(QStringLiteral("ok")).toBool()) << compactJson(burntRead).toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\" at=0")));
    const QString whileOpen = send(bob, direct, QJsonObject{{"text", "while open"}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"while open\"")));
    const QJsonObject openRead =
        bob.command(QStringLiteral("wait-recipient %1 %2 0 60000").arg(whileOpen, aliceDevice), QStringLiteral("wait-recipient"), 70000);
    EXPECT_TRUE(openRead.value(QStringLiteral("ok")).toBool()) << compactJson(openRead).toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\" at=0")));

    EXPECT_EQ(alice.quit(60000), 0);
}

TEST_F(MessagesScreenTest, LinksReachTheUrlHandlerEscapeClosesAndPanesFollowTheWidth)
{
    const QString direct = startWithBob();
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    send(bob, direct, QJsonObject{{"text", "www.Example.com/Path?q=1"}});
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 1 unread\"")));

    // Two panes side by side: the list and, once opened, the conversation.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"www.Example.com/Path?q=1\"")));
    std::map<QString, QJsonObject> lists = listsOf(alice.act(QStringLiteral("dump")));
    ASSERT_TRUE(lists.count(QStringLiteral("Conversations")) && lists.count(QStringLiteral("Messages")))
        << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_LE(rectOf(lists[QStringLiteral("Conversations")]).right(), rectOf(lists[QStringLiteral("Messages")]).left());

    // With the message's options open, Escape closes only the options. The row answers a right
    // click once its own message has loaded, which the window does not show: like a user, the
    // click is repeated until the menu comes.
    bool menu = false;
    for (int attempt = 0; attempt < 10 && !menu; ++attempt) {
        ASSERT_TRUE(alice.did(QStringLiteral("click \"www.Example.com/Path?q=1\" role=StaticText button=right")));
        menu = alice.did(QStringLiteral("wait-text Reply role=MenuItem in=\"Message options\" timeout=3000"));
    }
    ASSERT_TRUE(menu) << compactJson(alice.lastAnswer()).toStdString();
    ASSERT_TRUE(alice.did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text Reply gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"www.Example.com/Path?q=1\" timeout=1")));

    // The link, clicked, goes to the URL handler as its normalised address, and nothing opens.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"www.Example.com/Path?q=1\" role=StaticText")));
    const QJsonObject opened = alice.seen(PeerProcess::named(QStringLiteral("openUrl")), 60000);
    EXPECT_EQ(opened.value(QStringLiteral("url")).toString(), QStringLiteral("https://www.example.com/Path?q=1"));

    // A direction mark that right-to-left writing leaves after an address is text after the link,
    // as a full stop is: the link opens the address without it.
    for (const char16_t mark : {char16_t(0x200e), char16_t(0x200f), char16_t(0x061c)}) {
        const QString address = QStringLiteral("https://abc.io/docs/%1").arg(int(mark), 4, 16, QLatin1Char('0'));
        SCOPED_TRACE(address.toStdString());
        const QString text = address + QChar(mark);
        send(bob, direct, QJsonObject{{"text", text}});
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 role=StaticText in=Messages").arg(quoted(text))));
        const qsizetype before = alice.events().size();
        ASSERT_TRUE(alice.did(QStringLiteral("click %1 role=StaticText in=Messages").arg(quoted(text))));
        EXPECT_EQ(alice.seenFrom(before, PeerProcess::named(QStringLiteral("openUrl")), 60000).value(QStringLiteral("url")).toString(),
                  address);
    }

    // Escape closes the conversation.
    ASSERT_TRUE(alice.did(QStringLiteral("key Escape")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"www.Example.com/Path?q=1\" gone=1")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\"")));

    // At 600 logical pixels one pane: the opened conversation takes the window, the list comes
    // back when it closes.
    ASSERT_TRUE(alice.did(QStringLiteral("resize 600 720")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen\" role=ListItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"www.Example.com/Path?q=1\"")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Conversations role=List gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Escape")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\"")));

    EXPECT_EQ(alice.quit(60000), 0);
}

// Bob's clock stands still while he sends a burst: every message of it has the same time. Alice's
// list shows them in the order the server gave them, the order bob sent them in.
TEST_F(MessagesScreenTest, MessagesOfTheSameMillisecondShowInTheOrderTheServerGaveThem)
{
    startAll({QStringLiteral("bob")}, {QStringLiteral("--manual-clock")});
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    ASSERT_TRUE(alice.did(QStringLiteral("resize 1280 1040")));
    const QString direct = conversation(bob, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
    ASSERT_FALSE(HasFailure());
    QStringList burst;
    for (int i = 1; i <= 8; ++i) {
        burst.append(QStringLiteral("burst %1").arg(i));
        send(bob, direct, QJsonObject{{"text", burst.last()}});
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 8 unread\" role=ListItem timeout=60000")));
    // The rows as the list shows them, top to bottom, once every one shows its text (a row shows
    // a placeholder while its text loads).
    QStringList shown;
    QElapsedTimer waited;
    waited.start();
    while (true) {
        shown.clear();
        std::map<QString, QJsonObject> lists = listsOf(alice.act(QStringLiteral("dump")));
        for (const auto &row : lists[QStringLiteral("Messages")].value(QStringLiteral("rows")).toArray()) {
            for (const auto &text : row.toObject().value(QStringLiteral("texts")).toArray()) {
                if (text.toString().startsWith(QStringLiteral("burst ")))
                    shown.append(text.toString());
            }
        }
        if (shown.size() >= burst.size() || waited.elapsed() > 60000)
            break;
        processEventsUntil([] { return false; }, 200);
    }
    EXPECT_EQ(shown, burst) << "top to bottom";
    EXPECT_EQ(alice.quit(60000), 0);
}

// From the keyboard alone: the conversation list is one stop of the Tab key, whose arrow keys
// reach each tile; Return, keypad Enter and Space each open it, and what is typed next reaches
// the composer whole and is sent as typed. One Tab leaves the list from any tile. Letters typed on
// a focused tile go into the search field: none is lost.
TEST_F(MessagesScreenTest, KeysOpenAFocusedTileAndTypedTextIsNeverLost)
{
    startAll({QStringLiteral("bob"), QStringLiteral("carol")});
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    for (const QString &name : {QStringLiteral("bob"), QStringLiteral("carol")}) {
        PeerProcess &peer = *peers[name];
        const QString direct = conversation(peer, QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
        ASSERT_FALSE(HasFailure());
        send(peer, direct, QJsonObject{{"text", QStringLiteral("hello from ") + name}});
    }
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 1 unread\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Carol Screen, 1 unread\" timeout=60000")));

    struct Case {
        QString key;
        QString tile;
        QString heading;
        QString text;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("Return"), QStringLiteral("Bob Screen, 1 unread"), QStringLiteral("Bob Screen"),
         QStringLiteral("typed without mouse")},
        {QStringLiteral("Num+Enter"), QStringLiteral("Carol Screen, 1 unread"), QStringLiteral("Carol Screen"),
         QStringLiteral("typed on the keypad")},
        {QStringLiteral("Space"), QStringLiteral("Bob Screen"), QStringLiteral("Bob Screen"), QStringLiteral("typed after a space")},
    };
    const auto focus = [&] {
        return alice.act(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject().value(QStringLiteral("focus")).toObject();
    };
    // The composer keeps Tab for itself: Tab on from the search field above the list reaches the
    // list's current tile, Home the first, Down the next ones (newest activity first).
    const auto focusTile = [&](const QString &tile) {
        ASSERT_TRUE(alice.did(QStringLiteral("click \"Searching for someone?\" role=EditableText")));
        ASSERT_TRUE(alice.did(QStringLiteral("focus Conversations role=List")));
        EXPECT_EQ(focus().value(QStringLiteral("role")).toString(), QStringLiteral("ListItem")) << compactJson(focus()).toStdString();
        ASSERT_TRUE(alice.did(QStringLiteral("key Home")));
        for (int i = 0; i < 3 && focus().value(QStringLiteral("name")).toString() != tile; ++i)
            ASSERT_TRUE(alice.did(QStringLiteral("key Down")));
        ASSERT_EQ(focus().value(QStringLiteral("name")).toString(), tile) << compactJson(focus()).toStdString();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 role=Heading gone=1 timeout=1").arg(quoted(c.heading))));
        focusTile(c.tile);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(alice.did(QStringLiteral("key ") + c.key));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 role=Heading").arg(quoted(c.heading))));
        ASSERT_TRUE(alice.did(QStringLiteral("type ") + quoted(c.text)));
        ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
        EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 role=StaticText in=Messages").arg(quoted(c.text))));
    }

    // From the last tile as from the first, one Tab leaves the list.
    for (const QString &edge : {QStringLiteral("End"), QStringLiteral("Home")}) {
        SCOPED_TRACE(edge.toStdString());
        ASSERT_TRUE(alice.did(QStringLiteral("click \"Searching for someone?\" role=EditableText")));
        ASSERT_TRUE(alice.did(QStringLiteral("focus Conversations role=List")));
        ASSERT_TRUE(alice.did(QStringLiteral("key ") + edge));
        ASSERT_EQ(focus().value(QStringLiteral("role")).toString(), QStringLiteral("ListItem"));
        ASSERT_TRUE(alice.did(QStringLiteral("key Tab")));
        EXPECT_NE(focus().value(QStringLiteral("role")).toString(), QStringLiteral("ListItem")) << compactJson(focus()).toStdString();
    }

    // Letters on a focused tile: into the search field, which then filters the list.
    focusTile(QStringLiteral("Carol Screen"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("type car")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-property \"Searching for someone?\" role=EditableText property=text equals=car")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen\" gone=1")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Carol Screen\"")));
    EXPECT_EQ(alice.quit(60000), 0);
}

// Scrolled into from above, a long newest message is read from its top: the rows above it and its
// beginning stay on screen while it loads, and the wheel goes on through its middle. Opened, the
// conversation shows its end.
TEST_F(MessagesScreenTest, ALongNewestMessageScrolledIntoFromAboveIsReadFromItsTop)
{
    const QString direct = startWithBob();
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    // More short messages than the view and the rows the list keeps made beyond it hold: at the
    // top of the conversation the long message's row is not made.
    const int shortCount = 24;
    for (int i = 0; i < shortCount; ++i)
        send(bob, direct, QJsonObject{{"text", QStringLiteral("short message %1").arg(i)}});
    const QString begins = QStringLiteral("The long newest begins here.");
    send(bob, direct, QJsonObject{{"text", longText(QStringLiteral("The long newest"), 60000)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, %1 unread\" timeout=60000").arg(shortCount + 1)));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, %1 unread\"").arg(shortCount + 1)));

    StillPlace place = stillPlaceOf(alice, begins);
    ASSERT_FALSE(place.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_LT(place.text.bottom(), place.list.bottom()) << "opened away from the end of its newest message";

    ASSERT_TRUE(scrollUntil(alice, -10, QStringLiteral("atYBeginning")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"short message 0\"")));

    // Down again, a notch at a time, until the long message shows.
    bool shown = false;
    for (int turn = 0; turn < 100 && !shown; ++turn) {
        ASSERT_TRUE(alice.did(QStringLiteral("scroll Messages role=List steps=1")));
        ASSERT_TRUE(alice.did(kListStill));
        shown = alice.did(QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages timeout=1").arg(quoted(begins)));
    }
    ASSERT_TRUE(shown) << "the long message never showed";
    place = stillPlaceOf(alice, begins);
    ASSERT_FALSE(place.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_GT(place.text.top(), place.list.top()) << "its beginning is not on screen: the list took the reader elsewhere in it";
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"short message %1\" timeout=1").arg(shortCount - 1)))
        << "the message above it left the screen";

    // On through its middle: its beginning leaves at the top, its end is not reached.
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(alice.did(QStringLiteral("scroll Messages role=List steps=3")));
        ASSERT_TRUE(alice.did(kListStill));
    }
    place = stillPlaceOf(alice, begins);
    ASSERT_FALSE(place.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_EQ(place.text.top(), place.list.top());
    EXPECT_EQ(place.text.bottom(), place.list.bottom()) << "taken to its end";

    EXPECT_EQ(alice.quit(60000), 0);
}

// Long texts that arrive while the reader is inside the newest message scroll the list to their end
// (the reader was at the newest message) and leave the pane drawn, its bubble and text showing,
// with no input from the reader.
TEST_F(MessagesScreenTest, LongTextsArrivingWhileTheNewestIsReadLeaveThePaneDrawn)
{
    const QString direct = startWithBob();
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    for (int i = 0; i < 3; ++i)
        send(bob, direct, QJsonObject{{"text", QStringLiteral("short message %1").arg(i)}});
    QString reading = QStringLiteral("The first long begins here.");
    send(bob, direct, QJsonObject{{"text", longText(QStringLiteral("The first long"), 60000)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 4 unread\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 4 unread\"")));
    ASSERT_FALSE(stillPlaceOf(alice, reading).text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();

    struct Arrival {
        QString name;
        qsizetype size;
    };
    for (const Arrival &arrival :
         {Arrival{QStringLiteral("The second long"), 120000}, Arrival{QStringLiteral("The third long"), 1000000}}) {
        SCOPED_TRACE(arrival.name.toStdString());
        // Up inside the newest message: it fills the view, neither end showing.
        for (int turn = 0; turn < 2; ++turn) {
            ASSERT_TRUE(alice.did(QStringLiteral("scroll Messages role=List steps=-10")));
            ASSERT_TRUE(alice.did(kListStill));
        }
        const StillPlace inside = stillPlaceOf(alice, reading);
        ASSERT_EQ(inside.text.top(), inside.list.top());
        ASSERT_EQ(inside.text.bottom(), inside.list.bottom());

        const QString begins = arrival.name + QStringLiteral(" begins here.");
        send(bob, direct, QJsonObject{{"text", longText(arrival.name, arrival.size)}});
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(
            alice.did(QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages timeout=120000").arg(quoted(begins))));
        const StillPlace arrived = stillPlaceOf(alice, begins);
        ASSERT_FALSE(arrived.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
        EXPECT_LT(arrived.text.bottom(), arrived.list.bottom()) << "not at the end of the message that arrived";
        // Drawn: the bubble's colour, not the empty pane's, where its text shows.
        EXPECT_TRUE(
            alice.did(QStringLiteral("color %1 match=contains role=StaticText in=Messages near=#e8e7ef tolerance=6").arg(quoted(begins))));
        reading = begins;
    }

    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
