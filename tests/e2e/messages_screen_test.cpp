// The messages screen end to end: alice in the program's window (the screen driver), bob and
// carol as peer programs, all on the local API server.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/run_task.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRectF>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <map>
#include <memory>
#include <optional>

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

// Whether the list, standing still, shows the middle of the long text `name` (made by longText):
// its words fill the view, neither its beginning nor its end showing.
bool inMiddleOf(DriverProcess &window, const QString &name)
{
    const auto shows = [&](const QString &part) {
        return window.did(QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages timeout=1").arg(quoted(part)));
    };
    if (!window.did(kListStill) || !shows(QStringLiteral("of ") + name))
        return false;
    return !shows(name + QStringLiteral(" begins here.")) && !shows(name + QStringLiteral(" ends here."))
           && !window.did(QStringLiteral("wait-text \"short message\" match=contains role=StaticText in=Messages timeout=1"));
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

// A text of about `size` characters that starts "<name> begins here." and ends "<name> ends
// here.", in paragraphs of some 40 words with an emoji after each word (joined ones, flags,
// skin tones among them).
QString emojiText(const QString &name, qsizetype size)
{
    const QStringList emoji{QStringLiteral("\U0001F525"),
                            QStringLiteral("\U0001F44D\U0001F3FD"),
                            QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308"),
                            QStringLiteral("\U0001F1F3\U0001F1F4"),
                            QStringLiteral("\u2764\uFE0F\u200D\U0001F525"),
                            QStringLiteral("\U0001F600")};
    QString text = name + QStringLiteral(" begins here.");
    for (int word = 0; text.size() < size; ++word)
        text += QStringLiteral(" w%1").arg(word) + emoji.at(word % emoji.size()) + (word % 40 == 39 ? QStringLiteral("\n") : QString());
    return text + QLatin1Char(' ') + name + QStringLiteral(" ends here.");
}

// A text of about `size` characters in paragraphs of about 50,000, each holding one
// right-to-left word and one right-to-left mark among its left-to-right words.
QString mixedDirectionText(const QString &name, qsizetype size)
{
    QString text = name + QStringLiteral(" begins here.");
    for (int word = 0; text.size() < size; ++word) {
        text += QStringLiteral(" word %1").arg(word);
        if (word % 5000 == 100)
            text += QStringLiteral(" \u0645\u0631\u062D\u0628\u0627");
        if (word % 5000 == 2000)
            text += QStringLiteral(" \u200F");
        if (word % 5000 == 4999)
            text += QLatin1Char('\n');
    }
    return text + QLatin1Char(' ') + name + QStringLiteral(" ends here.");
}

// How much of the item showing `part` (cut to the list) is drawn in another colour than its most
// common one (the bubble's): what of its text is drawn. Measured on the window's picture taken
// once a frame that shows the item has been drawn; -1 when it never shows.
double inkOf(DriverProcess &window, const QString &part, const QString &picture)
{
    if (!window.did(QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages drawn=1 timeout=120000").arg(quoted(part))))
        return -1;
    const QRectF text = rectOf(window.lastAnswer().value(QStringLiteral("item")).toObject());
    if (!window.did(QStringLiteral("screenshot %1").arg(quoted(picture))))
        return -1;
    const QImage image(picture);
    const QRect area = text.toAlignedRect() & image.rect();
    if (image.isNull() || area.isEmpty())
        return -1;
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    }
    const QColor common(
        std::max_element(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.second < b.second; })->first);
    int ink = 0;
    for (const auto &[rgb, count] : counts) {
        const QColor c(rgb);
        if (std::abs(c.red() - common.red()) + std::abs(c.green() - common.green()) + std::abs(c.blue() - common.blue()) > 90)
            ink += count;
    }
    return double(ink) / (double(area.width()) * area.height());
}

// The message list's scroll bar and its thumb: where the list lies in the window (the bar runs
// along its right edge, over its whole height), and the thumb's place and length as fractions of
// the bar, which are the list's visible area's.
struct Thumb {
    QRectF bar;
    double position = 0;
    double size = 0;
    double centre() const { return bar.top() + (position + size / 2) * bar.height(); }
};
const QString kThumbProperties = QStringLiteral("property=visibleArea.yPosition property=visibleArea.heightRatio property=dragging");
Thumb thumbOf(const QRectF &bar, const QJsonObject &properties)
{
    return Thumb{bar, properties.value(QStringLiteral("visibleArea.yPosition")).toDouble(),
                 properties.value(QStringLiteral("visibleArea.heightRatio")).toDouble()};
}
std::optional<Thumb> readThumb(DriverProcess &window)
{
    const QJsonObject read = window.act(QStringLiteral("read Messages role=List ") + kThumbProperties);
    if (!read.value(QStringLiteral("ok")).toBool()) {
        ADD_FAILURE() << compactJson(read).toStdString();
        return std::nullopt;
    }
    return thumbOf(rectOf(read.value(QStringLiteral("item")).toObject()), read.value(QStringLiteral("properties")).toObject());
}

// Drags the scroll bar's thumb, pressed at its middle, until its middle would lie at `to` (a
// fraction of the bar), in `steps` moves. Checks that after every move and after the release the
// thumb lies under the pointer and the list was not flicked instead: a thumb that springs away
// from the pointer (to the top of the conversation, or to where the rows' estimated heights put
// the view) fails. Answers the thumb after the release, none when the drag could not be made.
std::optional<Thumb> dragThumb(DriverProcess &window, double to, int steps)
{
    const std::optional<Thumb> before = readThumb(window);
    if (!before)
        return std::nullopt;
    // The thumb lies along the list's right edge, inside its last 16 pixels.
    const double pressX = 1 - 7 / before->bar.width();
    const double pressAt = (before->centre() - before->bar.top()) / before->bar.height();
    const double by = (to - pressAt) * before->bar.height();
    const QJsonObject drag =
        window.act(QStringLiteral("drag Messages role=List from=%1,%2 by=0,%3 steps=%4 ").arg(pressX).arg(pressAt).arg(by).arg(steps)
                   + kThumbProperties);
    if (!drag.value(QStringLiteral("ok")).toBool()) {
        ADD_FAILURE() << compactJson(drag).toStdString();
        return std::nullopt;
    }
    // The thumb is drawn with a few pixels of the bar's padding at either end, and its length
    // follows the list's estimate of the rows it has not made, which changes as rows are made.
    const double tolerance = 8 + 0.05 * before->bar.height();
    const QJsonArray moves = drag.value(QStringLiteral("moves")).toArray();
    for (qsizetype i = 0; i < moves.size(); ++i) {
        const QJsonObject move = moves.at(i).toObject();
        const double pointer = move.value(QStringLiteral("pointer")).toArray().at(1).toDouble();
        EXPECT_NEAR(thumbOf(before->bar, move).centre(), pointer, tolerance) << "after move " << i + 1 << " of " << steps;
        EXPECT_FALSE(move.value(QStringLiteral("dragging")).toBool()) << "the list was dragged, not its scroll bar";
    }
    const double releasedAt = moves.last().toObject().value(QStringLiteral("pointer")).toArray().at(1).toDouble();
    const Thumb released = thumbOf(before->bar, drag.value(QStringLiteral("released")).toObject());
    EXPECT_NEAR(released.centre(), releasedAt, tolerance) << "after the release";
    return released;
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

    StillPlace place = stillPlaceOf(alice, QStringLiteral("The long newest ends here."));
    ASSERT_FALSE(place.text.isEmpty()) << "opened away from the end of its newest message: "
                                       << compactJson(alice.lastAnswer()).toStdString();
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
    EXPECT_TRUE(inMiddleOf(alice, QStringLiteral("The long newest")))
        << "not in its middle: " << compactJson(alice.lastAnswer()).toStdString();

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
    QString reading = QStringLiteral("The first long");
    send(bob, direct, QJsonObject{{"text", longText(reading, 60000)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 4 unread\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 4 unread\"")));
    ASSERT_FALSE(stillPlaceOf(alice, reading + QStringLiteral(" ends here.")).text.isEmpty())
        << compactJson(alice.lastAnswer()).toStdString();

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
        ASSERT_TRUE(inMiddleOf(alice, reading)) << compactJson(alice.lastAnswer()).toStdString();

        const QString ends = arrival.name + QStringLiteral(" ends here.");
        send(bob, direct, QJsonObject{{"text", longText(arrival.name, arrival.size)}});
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 match=contains role=StaticText in=Messages timeout=120000").arg(quoted(ends))));
        const StillPlace arrived = stillPlaceOf(alice, ends);
        ASSERT_FALSE(arrived.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
        EXPECT_LT(arrived.text.bottom(), arrived.list.bottom()) << "not at the end of the message that arrived";
        // Drawn: the bubble's colour, not the empty pane's, where its text shows.
        EXPECT_TRUE(
            alice.did(QStringLiteral("color %1 match=contains role=StaticText in=Messages near=#e8e7ef tolerance=6").arg(quoted(ends))));
        reading = arrival.name;
    }

    EXPECT_EQ(alice.quit(60000), 0);
}

// The scroll bar dragged over short messages and a long newest one: the thumb follows the
// pointer at every move, the view goes where the thumb is, and the release leaves both there.
TEST_F(MessagesScreenTest, TheScrollBarThumbFollowsThePointerOverALongNewestMessage)
{
    const QString direct = startWithBob();
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    const int shortCount = 24;
    for (int i = 0; i < shortCount; ++i)
        send(bob, direct, QJsonObject{{"text", QStringLiteral("short message %1").arg(i)}});
    send(bob, direct, QJsonObject{{"text", longText(QStringLiteral("The long newest"), 60000)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, %1 unread\" timeout=60000").arg(shortCount + 1)));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, %1 unread\"").arg(shortCount + 1)));
    ASSERT_FALSE(stillPlaceOf(alice, QStringLiteral("The long newest ends here.")).text.isEmpty())
        << compactJson(alice.lastAnswer()).toStdString();

    // From the top of the conversation down into the long message, and on towards its end.
    ASSERT_TRUE(scrollUntil(alice, -10, QStringLiteral("atYBeginning")));
    for (const double to : {0.5, 0.8, 0.3}) {
        SCOPED_TRACE(to);
        const std::optional<Thumb> released = dragThumb(alice, to, 12);
        ASSERT_TRUE(released);
        ASSERT_TRUE(alice.did(kListStill));
        // Left where it was released, the list showing the long message there.
        const std::optional<Thumb> still = readThumb(alice);
        ASSERT_TRUE(still);
        EXPECT_NEAR(still->centre(), released->centre(), 0.02 * still->bar.height());
        EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"of The long newest\" match=contains role=StaticText in=Messages timeout=1")));
        EXPECT_FALSE(alice.did(QStringLiteral("wait-row Messages \"short message 0\" timeout=1")));
    }
    EXPECT_EQ(alice.quit(60000), 0);
}

// Read through the scroll bar some 160 lines into a long newest message, the reader sees the
// pane drawn when a longer text arrives from someone else: the list goes to its end (the reader
// was at the newest message) and draws it there.
TEST_F(MessagesScreenTest, ALongTextArrivingAfterTheScrollBarWasDraggedLeavesThePaneDrawn)
{
    const QString direct = startWithBob();
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    for (int i = 0; i < 3; ++i)
        send(bob, direct, QJsonObject{{"text", QStringLiteral("short message %1").arg(i)}});
    send(bob, direct, QJsonObject{{"text", longText(QStringLiteral("The first long"), 60000)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Screen, 4 unread\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Screen, 4 unread\"")));
    ASSERT_FALSE(stillPlaceOf(alice, QStringLiteral("The first long ends here.")).text.isEmpty())
        << compactJson(alice.lastAnswer()).toStdString();

    // A fifth of the way down: about 160 of the message's 820 lines.
    ASSERT_TRUE(dragThumb(alice, 0.2, 8));
    ASSERT_TRUE(alice.did(kListStill));
    const QString reading = QStringLiteral("wait-text \"of The first long\" match=contains role=StaticText in=Messages");
    ASSERT_TRUE(alice.did(reading + QStringLiteral(" drawn=1 timeout=5000")));
    const QJsonObject counted = alice.act(QStringLiteral("read Messages role=List property=count"));
    const int rows = counted.value(QStringLiteral("properties")).toObject().value(QStringLiteral("count")).toInt();
    ASSERT_GT(rows, 0) << compactJson(counted).toStdString();

    ASSERT_FALSE(send(bob, direct, QJsonObject{{"text", longText(QStringLiteral("The second long"), 120000)}}).isEmpty());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-property Messages role=List property=count above=%1 timeout=120000").arg(rows)));
    // The reader was reading the newest message: the list goes to the end of the new one, and
    // draws it there, its text on its bubble, not an empty pane.
    const QString ends = QStringLiteral("The second long ends here.");
    const StillPlace arrived = stillPlaceOf(alice, ends);
    ASSERT_FALSE(arrived.text.isEmpty()) << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_LT(arrived.text.bottom(), arrived.list.bottom());
    EXPECT_TRUE(alice.did(QStringLiteral("color %1 match=contains role=StaticText in=Messages near=#e8e7ef tolerance=6").arg(quoted(ends))))
        << compactJson(alice.lastAnswer()).toStdString();
    EXPECT_EQ(alice.quit(60000), 0);
}

// Opening a conversation whose newest message is a megabyte of text, emoji-dense or in long
// paragraphs of mixed directions: the first frame that shows the message's end draws its lines
// (the rest of the text is laid out after), not an empty bubble.
TEST_F(MessagesScreenTest, OpeningAMegabyteNewestTextDrawsTheLinesInViewFirst)
{
    startAll({QStringLiteral("bob"), QStringLiteral("carol")});
    ASSERT_FALSE(HasFailure());
    DriverProcess &alice = *window;
    struct Case {
        QString peer;
        QString tile;
        QString name;
        QString text;
    };
    const std::vector<Case> cases{
        {QStringLiteral("bob"), QStringLiteral("Bob Screen"), QStringLiteral("The emoji text"),
         emojiText(QStringLiteral("The emoji text"), 1000000)},
        {QStringLiteral("carol"), QStringLiteral("Carol Screen"), QStringLiteral("The mixed text"),
         mixedDirectionText(QStringLiteral("The mixed text"), 1000000)},
    };
    for (const Case &c : cases) {
        const QString direct = conversation(*peers[c.peer], QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))));
        send(*peers[c.peer], direct, QJsonObject{{"text", QStringLiteral("short before")}});
        send(*peers[c.peer], direct, QJsonObject{{"text", c.text}});
        ASSERT_FALSE(HasFailure());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"%1, 2 unread\" timeout=120000").arg(c.tile)));
        ASSERT_TRUE(alice.did(QStringLiteral("click \"%1, 2 unread\"").arg(c.tile)));
        const double ink = inkOf(alice, c.name + QStringLiteral(" ends here."), root.filePath(c.peer + QStringLiteral(".png")));
        ASSERT_GE(ink, 0) << compactJson(alice.lastAnswer()).toStdString();
        EXPECT_GT(ink, 0.01) << "the bubble shows no text where it is on screen";
    }
    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
