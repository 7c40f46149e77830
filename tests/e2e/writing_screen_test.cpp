// Writing end to end with two windows: alice and bob each in the program's window (a screen driver
// each), bob's phone as a peer program, all on the local API server. Mentions, replies and their
// quotes, the burn timer, message information per device, leaving a group and deleting a
// one-to-one conversation, as both users see them; and a member added back to a group writing
// there again.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/run_task.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Pane#pass1");
// Every wait for the other side to catch up is bounded by this.
constexpr int kCatchUpMs = 60000;

// The texts of every item of the dialog named `dialog` in a dump.
QStringList dialogTexts(const QJsonObject &dump, const QString &dialog)
{
    QStringList out;
    for (const auto &value : dump.value(QStringLiteral("screen")).toObject().value(QStringLiteral("dialogs")).toArray()) {
        const QJsonObject shown = value.toObject();
        if (shown.value(QStringLiteral("name")).toString() != dialog)
            continue;
        for (const auto &item : shown.value(QStringLiteral("items")).toArray())
            out.append(item.toObject().value(QStringLiteral("name")).toString());
    }
    return out;
}

class WritingScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Pane"), kPassword);
    }

    // Bob's phone signs in first and counts as a phone (a desktop sign-in replaces only desktop
    // devices); then alice's and bob's windows start side by side and sign in.
    void startAll()
    {
        phone = std::make_unique<PeerProcess>(QStringLiteral("bob-phone"), root.filePath(QStringLiteral("bob-phone")), base);
        ASSERT_TRUE(phone->launch());
        alice = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
        bob = std::make_unique<DriverProcess>(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
        ASSERT_TRUE(alice->launch());
        ASSERT_TRUE(bob->launch());
        ASSERT_FALSE(phone->waitReady(120000).isEmpty()) << phone->output().right(2000).toStdString();
        const QJsonObject signedIn = phone->command(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("bob")), quoted(kPassword)),
                                                    QStringLiteral("signIn"), kCatchUpMs);
        ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
        phoneDevice = signedIn.value(QStringLiteral("deviceId")).toString();
        server.control("POST", QStringLiteral("device-type"), QJsonObject{{"deviceId", phoneDevice}, {"deviceType", "PHONE"}});
        ASSERT_FALSE(alice->waitReady(120000).isEmpty()) << alice->output().right(4000).toStdString();
        ASSERT_FALSE(bob->waitReady(120000).isEmpty()) << bob->output().right(4000).toStdString();
        ASSERT_TRUE(alice->signIn(email(QStringLiteral("alice")), kPassword));
        ASSERT_TRUE(bob->signIn(email(QStringLiteral("bob")), kPassword));
        for (const auto &value : server.state().value(QStringLiteral("devices")).toArray()) {
            const QJsonObject device = value.toObject();
            if (device.value(QStringLiteral("userId")).toString() == id(QStringLiteral("bob")))
                bobDevices[device.value(QStringLiteral("id")).toString()] = device;
        }
        ASSERT_EQ(bobDevices.size(), 2u) << "bob has his window and his phone";
    }

    // The group "Pane group" of bob and alice, made on bob's phone.
    QString makeGroup()
    {
        const QJsonObject made =
            phone->command(QStringLiteral("create-group %1 %2").arg(quoted(QStringLiteral("Pane group")), id(QStringLiteral("alice"))),
                           QStringLiteral("create-group"));
        EXPECT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
        return made.value(QStringLiteral("conversationId")).toString();
    }

    // Opens the conversation whose row starts with `title` (an unread count may follow it) and
    // waits for its composer.
    static ::testing::AssertionResult open(DriverProcess &window, const QString &title, bool writable = true)
    {
        if (::testing::AssertionResult listed =
                window.did(QStringLiteral("wait-text %1 role=ListItem match=contains timeout=%2").arg(quoted(title)).arg(kCatchUpMs));
            !listed)
            return listed;
        const QString name = window.lastAnswer().value(QStringLiteral("item")).toObject().value(QStringLiteral("name")).toString();
        if (::testing::AssertionResult clicked = window.did(QStringLiteral("click %1 role=ListItem").arg(quoted(name))); !clicked)
            return clicked;
        if (::testing::AssertionResult heading = window.did(QStringLiteral("wait-text %1 role=Heading").arg(quoted(title))); !heading)
            return heading;
        return writable ? window.did(QStringLiteral("wait-text \"Enter a message...\" role=EditableText")) : ::testing::AssertionSuccess();
    }

    // Opens the options of the message showing `text` and chooses `option`. The row answers a
    // right click once its own message has loaded, which the window does not show: like a user,
    // the click is repeated until the menu comes.
    static ::testing::AssertionResult chooseOption(DriverProcess &window, const QString &text, const QString &option)
    {
        ::testing::AssertionResult shown = ::testing::AssertionFailure();
        for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
            if (::testing::AssertionResult clicked =
                    window.did(QStringLiteral("click %1 role=StaticText in=Messages button=right").arg(quoted(text)));
                !clicked)
                return clicked;
            shown = window.did(QStringLiteral("wait-text %1 role=MenuItem in=\"Message options\" timeout=3000").arg(quoted(option)));
        }
        if (!shown)
            return shown;
        return window.did(QStringLiteral("click %1 role=MenuItem in=\"Message options\"").arg(quoted(option)));
    }

    // Types `text` into the composer and sends it with Enter; waits for its bubble.
    static ::testing::AssertionResult write(DriverProcess &window, const QString &text)
    {
        for (const QString &line :
             {QStringLiteral("click \"Enter a message...\" role=EditableText"), QStringLiteral("type ") + quoted(text),
              QStringLiteral("key Return"), QStringLiteral("wait-text %1 role=StaticText in=Messages").arg(quoted(text))}) {
            if (::testing::AssertionResult step = window.did(line); !step)
                return step;
        }
        return ::testing::AssertionSuccess();
    }

    // Reads alice's open Message Info dialog until `holds` is true for its device rows (label to
    // status, from "label, status").
    std::map<QString, QString> waitDevices(const std::function<bool(const std::map<QString, QString> &)> &holds)
    {
        QElapsedTimer timer;
        timer.start();
        std::map<QString, QString> devices;
        do {
            devices.clear();
            for (const QString &text : dialogTexts(alice->act(QStringLiteral("dump")), QStringLiteral("Message Info"))) {
                const qsizetype comma = text.lastIndexOf(QStringLiteral(", "));
                const QString label = text.left(comma);
                if (comma > 0 && label != QStringLiteral("Bob Pane"))
                    devices[label] = text.mid(comma + 2);
            }
            if (holds(devices))
                return devices;
            processEventsUntil([] { return false; }, 200);
        } while (timer.elapsed() < kCatchUpMs);
        ADD_FAILURE() << "Message Info never showed the devices wanted: " << compactJson(alice->lastAnswer()).toStdString();
        return devices;
    }

    // The statuses of the devices alice's open Message Info lists for bob, in its order, once it
    // lists at least one.
    QStringList bobDeviceStatuses()
    {
        if (!alice->did(QStringLiteral("wait-text \", \" role=StaticText in=\"Message Info\" match=contains")))
            return {QStringLiteral("no device listed: ") + compactJson(alice->lastAnswer())};
        QStringList statuses;
        for (const QString &text : dialogTexts(alice->act(QStringLiteral("dump")), QStringLiteral("Message Info"))) {
            const qsizetype comma = text.lastIndexOf(QStringLiteral(", "));
            if (comma > 0 && text.left(comma) != QStringLiteral("Bob Pane"))
                statuses.append(text.mid(comma + 2));
        }
        return statuses;
    }

    // Whether `label` is how Message Info names the device (its name, else its id).
    bool names(const QString &label, const QString &deviceId) const
    {
        const QJsonObject device = bobDevices.at(deviceId);
        if (label == deviceId)
            return true;
        for (auto it = device.begin(); it != device.end(); ++it) {
            if (it.value().isString() && it.value().toString() == label)
                return true;
        }
        return false;
    }

    std::unique_ptr<PeerProcess> phone;
    std::unique_ptr<DriverProcess> alice;
    std::unique_ptr<DriverProcess> bob;
    QString phoneDevice;
    std::map<QString, QJsonObject> bobDevices;
};

TEST_F(WritingScreenTest, AMentionIsBoldForItsReaderAndRepliesQuoteAndShowADeletedOriginal)
{
    startAll();
    ASSERT_FALSE(HasFatalFailure());
    const QString group = makeGroup();
    ASSERT_FALSE(group.isEmpty());
    ASSERT_TRUE(open(*alice, QStringLiteral("Pane group")));

    // "@Bo" offers bob; Escape closes only the offer and keeps the draft and the conversation.
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice->did(QStringLiteral("type @Bo")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Bob Pane\" role=ListItem in=\"Members to mention\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Members to mention\" gone=1")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text @Bo role=EditableText timeout=1")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Pane group\" role=Heading timeout=1")));
    // Typing brings the offer back; Tab completes the mention, Enter sends it.
    ASSERT_TRUE(alice->did(QStringLiteral("key Backspace")));
    ASSERT_TRUE(alice->did(QStringLiteral("type o")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Bob Pane\" role=ListItem in=\"Members to mention\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Tab")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"@Bob Pane \" role=EditableText")));
    ASSERT_TRUE(alice->did(QStringLiteral("type hello")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"@Bob Pane hello\" role=StaticText in=Messages")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"@Bob Pane hello\" role=EditableText gone=1")));

    // Bob reads it with his name in bold.
    ASSERT_TRUE(open(*bob, QStringLiteral("Pane group")));
    ASSERT_TRUE(bob->did(
        QStringLiteral("wait-text \"@Bob Pane hello\" role=StaticText in=Messages bold=\"@Bob Pane\" timeout=%1").arg(kCatchUpMs)));

    // Bob replies to it.
    ASSERT_TRUE(chooseOption(*bob, QStringLiteral("@Bob Pane hello"), QStringLiteral("Reply")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-text \"Replying to Alice Pane\" match=contains")));
    ASSERT_TRUE(write(*bob, QStringLiteral("got it")));

    // Alice sees the quote of her message above bob's reply.
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"got it\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Quoted message from Alice Pane: @Bob Pane hello\" role=Button in=Messages")));

    // Alice answers bob's reply; bob deletes his reply: alice's quote of it shows the deleted form.
    ASSERT_TRUE(chooseOption(*alice, QStringLiteral("got it"), QStringLiteral("Reply")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Replying to Bob Pane\" match=contains")));
    ASSERT_TRUE(write(*alice, QStringLiteral("thanks")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Quoted message from Bob Pane: got it\" role=Button in=Messages")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-text thanks role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(chooseOption(*bob, QStringLiteral("got it"), QStringLiteral("Delete")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-text \"got it\" role=StaticText in=Messages gone=1")));
    // A quote of a deleted message shows nothing: the header goes, the answer stays.
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Quoted message from Bob Pane\" match=contains gone=1 timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"got it\" role=StaticText in=Messages gone=1")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text thanks role=StaticText in=Messages timeout=1")));

    // Bob's phone sends a message taller than alice's list, then a reply to her first message: a
    // click on the reply's quote brings the original, out of view above the tall message, into
    // alice's view.
    QString helloId;
    QElapsedTimer waited;
    waited.start();
    while (helloId.isEmpty() && waited.elapsed() < kCatchUpMs) {
        for (const auto &value :
             phone->command(QStringLiteral("messages ") + group, QStringLiteral("messages")).value(QStringLiteral("messages")).toArray()) {
            if (value.toObject().value(QStringLiteral("text")).toString() == QStringLiteral("@Bob Pane hello"))
                helloId = value.toObject().value(QStringLiteral("id")).toString();
        }
        if (helloId.isEmpty())
            processEventsUntil([] { return false; }, 200);
    }
    ASSERT_FALSE(helloId.isEmpty()) << "the phone holds alice's message";
    QString tall;
    for (int line = 1; line <= 120; ++line)
        tall += QStringLiteral("line %1 of a long message\n").arg(line);
    const QJsonObject tallSent =
        phone->command(QStringLiteral("send %1 %2").arg(group, quoted(compactJson(QJsonObject{{"text", tall}}))), QStringLiteral("send"));
    ASSERT_TRUE(tallSent.value(QStringLiteral("ok")).toBool()) << compactJson(tallSent).toStdString();
    const QJsonObject replySent =
        phone->command(QStringLiteral("send %1 %2").arg(group, quoted(compactJson(QJsonObject{{"text", "see above"}, {"quote", helloId}}))),
                       QStringLiteral("send"));
    ASSERT_TRUE(replySent.value(QStringLiteral("ok")).toBool()) << compactJson(replySent).toStdString();
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"see above\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Quoted message from Alice Pane: @Bob Pane hello\" role=Button in=Messages")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"@Bob Pane hello\" role=StaticText in=Messages gone=1")))
        << "the original lies out of view before the click";
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Quoted message from Alice Pane: @Bob Pane hello\" role=Button in=Messages")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"@Bob Pane hello\" role=StaticText in=Messages")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"see above\" role=StaticText in=Messages gone=1")));

    EXPECT_EQ(alice->quit(60000), 0);
    EXPECT_EQ(bob->quit(60000), 0);
}

TEST_F(WritingScreenTest, BurnCardMessageInfoPerDeviceLeavingAndDeletingAOneToOne)
{
    startAll();
    ASSERT_FALSE(HasFatalFailure());
    const QString group = makeGroup();
    ASSERT_FALSE(group.isEmpty());
    ASSERT_TRUE(open(*alice, QStringLiteral("Pane group")));

    // Read once: bob's window, showing the group, has the card; his phone opens the message. Read
    // once means read once: the window never shows its text, though its conversation is open.
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Burn After Reading\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message will delete after Once Read\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Save Timer\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Save Timer\" gone=1")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice->did(QStringLiteral("type \"read on the phone\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"read on the phone\" role=EditableText gone=1")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Burn After Reading\" role=Button")));
    ASSERT_TRUE(open(*bob, QStringLiteral("Pane group")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-row Messages \"Burn After Reading Message\" timeout=%1").arg(kCatchUpMs)));
    QString readOnceId;
    QElapsedTimer onPhone;
    onPhone.start();
    while (readOnceId.isEmpty() && onPhone.elapsed() < kCatchUpMs) {
        for (const auto &value :
             phone->command(QStringLiteral("messages ") + group, QStringLiteral("messages")).value(QStringLiteral("messages")).toArray()) {
            if (value.toObject().value(QStringLiteral("text")).toString() == QStringLiteral("read on the phone"))
                readOnceId = value.toObject().value(QStringLiteral("id")).toString();
        }
        if (readOnceId.isEmpty())
            processEventsUntil([] { return false; }, 200);
    }
    ASSERT_FALSE(readOnceId.isEmpty()) << "the phone holds the read-once message";
    const QJsonObject openedOnPhone = phone->command(QStringLiteral("open ") + readOnceId, QStringLiteral("open"));
    ASSERT_TRUE(openedOnPhone.value(QStringLiteral("ok")).toBool()) << compactJson(openedOnPhone).toStdString();
    EXPECT_TRUE(bob->did(QStringLiteral("wait-row Messages \"Message timed out\" timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(bob->did(QStringLiteral("wait-text \"read on the phone\" gone=1 timeout=1")));
    EXPECT_TRUE(bob->did(QStringLiteral("wait-text \"Burn After Reading Message\" gone=1 timeout=1")));

    // Five seconds chosen on the slider: bob gets the card, not the text.
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Burn After Reading\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message will delete after Once Read\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("focus \"Burn timer\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Right")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message will delete after 5s\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Save Timer\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Save Timer\" gone=1")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice->did(QStringLiteral("type \"burns in five\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"burns in five\" role=EditableText gone=1")));
    ASSERT_TRUE(open(*bob, QStringLiteral("Pane group")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-row Messages \"Burn After Reading Message\" timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(bob->did(QStringLiteral("wait-text \"burns in five\" gone=1 timeout=1")));

    // With the timer off again, a plain message; bob's window is elsewhere. Message Info follows
    // each of bob's devices: delivered to both, then read on the phone, then in the window.
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Burn After Reading\" role=Button")));
    ASSERT_TRUE(bob->did(QStringLiteral("key Escape")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-text \"Pane group\" role=Heading gone=1")));
    ASSERT_TRUE(write(*alice, QStringLiteral("info please")));
    ASSERT_TRUE(chooseOption(*alice, QStringLiteral("info please"), QStringLiteral("Message Info")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Bob Pane, Delivered\" role=Button in=\"Message Info\" timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Bob Pane, Delivered\" role=Button in=\"Message Info\"")));
    std::map<QString, QString> devices = waitDevices([](const std::map<QString, QString> &shown) {
        return shown.size() == 2
               && std::all_of(shown.begin(), shown.end(), [](const auto &device) { return device.second == QStringLiteral("Delivered"); });
    });
    ASSERT_EQ(devices.size(), 2u);
    QString phoneLabel;
    QString windowLabel;
    for (const auto &device : devices)
        (names(device.first, phoneDevice) ? phoneLabel : windowLabel) = device.first;
    ASSERT_FALSE(phoneLabel.isEmpty()) << "the phone is listed";
    ASSERT_FALSE(windowLabel.isEmpty()) << "bob's window is listed";

    QString infoId;
    for (const auto &value :
         phone->command(QStringLiteral("messages ") + group, QStringLiteral("messages")).value(QStringLiteral("messages")).toArray()) {
        if (value.toObject().value(QStringLiteral("text")).toString() == QStringLiteral("info please"))
            infoId = value.toObject().value(QStringLiteral("id")).toString();
    }
    ASSERT_FALSE(infoId.isEmpty()) << "the phone holds the message";
    const QJsonObject readOnPhone = phone->command(QStringLiteral("read ") + infoId, QStringLiteral("read"));
    ASSERT_TRUE(readOnPhone.value(QStringLiteral("ok")).toBool()) << compactJson(readOnPhone).toStdString();
    devices = waitDevices([&](const std::map<QString, QString> &shown) {
        return shown.count(phoneLabel) && shown.at(phoneLabel) == QStringLiteral("Read") && shown.count(windowLabel)
               && shown.at(windowLabel) == QStringLiteral("Delivered");
    });
    ASSERT_TRUE(open(*bob, QStringLiteral("Pane group")));
    devices = waitDevices([&](const std::map<QString, QString> &shown) {
        return shown.count(windowLabel) && shown.at(windowLabel) == QStringLiteral("Read");
    });
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Bob Pane, Read\" role=Button in=\"Message Info\"")));
    ASSERT_TRUE(alice->did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message Info\" gone=1")));

    // Alice leaves the group: her composer goes as she confirms.
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Conversation options\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Leave Group\" role=MenuItem")));
    ASSERT_TRUE(alice->did(QStringLiteral("click Yes role=Button")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Enter a message...\" gone=1")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Pane group\" role=Heading timeout=1")));

    // A one-to-one conversation, open on both sides: alice deletes it and both panes close.
    const QJsonObject direct = phone->command(QStringLiteral("one-to-one ") + id(QStringLiteral("alice")), QStringLiteral("one-to-one"));
    ASSERT_TRUE(direct.value(QStringLiteral("ok")).toBool()) << compactJson(direct).toStdString();
    const QString directId = direct.value(QStringLiteral("conversationId")).toString();
    const QJsonObject hello = phone->command(
        QStringLiteral("send %1 %2").arg(directId, quoted(compactJson(QJsonObject{{"text", "hello alice"}}))), QStringLiteral("send"));
    ASSERT_TRUE(hello.value(QStringLiteral("ok")).toBool()) << compactJson(hello).toStdString();
    ASSERT_TRUE(open(*alice, QStringLiteral("Bob Pane")));
    ASSERT_TRUE(open(*bob, QStringLiteral("Alice Pane")));
    ASSERT_TRUE(bob->did(QStringLiteral("wait-text \"hello alice\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Conversation options\" role=Button")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Delete Conversation\" role=MenuItem")));
    ASSERT_TRUE(alice->did(QStringLiteral("click Delete role=Button")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Conversation deleted.\"")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Bob Pane\" role=Heading gone=1")));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Enter a message...\" gone=1")));
    EXPECT_TRUE(bob->did(QStringLiteral("wait-text \"Alice Pane\" role=Heading gone=1 timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(bob->did(QStringLiteral("wait-text \"Enter a message...\" gone=1")));

    EXPECT_EQ(alice->quit(60000), 0);
    EXPECT_EQ(bob->quit(60000), 0);
}

// Bob moves to a new desktop twice, and each sign-in removes the desktop before it. What alice
// wrote before the moves stays delivered to the first desktop in Message Info; what she writes
// after them lists the one desktop that has it, not the two removed ones as pending for ever.
TEST_F(WritingScreenTest, MessageInfoLeavesOutDesktopsRemovedBeforeTheMessageReachedThem)
{
    alice = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    ASSERT_TRUE(alice->launch());
    const auto desktop = [this](int n) {
        const QString name = QStringLiteral("bob-desktop-%1").arg(n);
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        EXPECT_TRUE(peer->launch());
        EXPECT_FALSE(peer->waitReady(120000).isEmpty()) << peer->output().right(2000).toStdString();
        const QJsonObject signedIn = peer->command(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("bob")), quoted(kPassword)),
                                                   QStringLiteral("signIn"), kCatchUpMs);
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
        return peer;
    };
    std::unique_ptr<PeerProcess> first = desktop(1);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(alice->waitReady(120000).isEmpty()) << alice->output().right(4000).toStdString();
    ASSERT_TRUE(alice->signIn(email(QStringLiteral("alice")), kPassword));
    const QJsonObject direct = first->command(QStringLiteral("one-to-one ") + id(QStringLiteral("alice")), QStringLiteral("one-to-one"));
    ASSERT_TRUE(direct.value(QStringLiteral("ok")).toBool()) << compactJson(direct).toStdString();
    const QString conversationId = direct.value(QStringLiteral("conversationId")).toString();
    const auto say = [&](PeerProcess &peer, const QString &text) {
        const QJsonObject sent = peer.command(
            QStringLiteral("send %1 %2").arg(conversationId, quoted(compactJson(QJsonObject{{"text", text}}))), QStringLiteral("send"));
        EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
    };
    const auto received = [&](PeerProcess &peer, const QString &text) {
        const QJsonObject got = peer.command(QStringLiteral("wait-message %1 %2 %3").arg(conversationId, quoted(text)).arg(kCatchUpMs),
                                             QStringLiteral("wait-message"), kCatchUpMs + 10000);
        return got.value(QStringLiteral("ok")).toBool();
    };

    say(*first, QStringLiteral("hello from the first desktop"));
    ASSERT_TRUE(open(*alice, QStringLiteral("Bob Pane")));
    ASSERT_TRUE(
        alice->did(QStringLiteral("wait-text \"hello from the first desktop\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(write(*alice, QStringLiteral("before the moves")));
    ASSERT_TRUE(received(*first, QStringLiteral("before the moves")));
    EXPECT_EQ(first->quit(), 0);

    // The second desktop removes the first, the third the second; the third writes to alice, who
    // by then has heard of all three (her events come in the order the server made them).
    std::unique_ptr<PeerProcess> second = desktop(2);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(second->quit(), 0);
    std::unique_ptr<PeerProcess> third = desktop(3);
    ASSERT_FALSE(HasFailure());
    const QJsonObject synced = third->command(QStringLiteral("sync-all"), QStringLiteral("syncAll"), kCatchUpMs);
    ASSERT_TRUE(synced.value(QStringLiteral("ok")).toBool()) << compactJson(synced).toStdString();
    say(*third, QStringLiteral("hello from the third desktop"));
    ASSERT_TRUE(
        alice->did(QStringLiteral("wait-text \"hello from the third desktop\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(write(*alice, QStringLiteral("after the moves")));
    ASSERT_TRUE(received(*third, QStringLiteral("after the moves")));

    ASSERT_TRUE(chooseOption(*alice, QStringLiteral("after the moves"), QStringLiteral("Message Info")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Bob Pane, Delivered\" role=Button in=\"Message Info\" timeout=%1").arg(kCatchUpMs)));
    EXPECT_EQ(bobDeviceStatuses(), QStringList{QStringLiteral("Delivered")}) << "only the third desktop";
    ASSERT_TRUE(alice->did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message Info\" gone=1")));

    // The first desktop had its message before it went: it is still listed with it.
    ASSERT_TRUE(chooseOption(*alice, QStringLiteral("before the moves"), QStringLiteral("Message Info")));
    ASSERT_TRUE(alice->did(QStringLiteral("click \"Bob Pane, Delivered\" role=Button in=\"Message Info\" timeout=%1").arg(kCatchUpMs)));
    EXPECT_EQ(bobDeviceStatuses(), QStringList{QStringLiteral("Delivered")}) << "the first desktop";
    ASSERT_TRUE(alice->did(QStringLiteral("key Escape")));
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Message Info\" gone=1")));

    EXPECT_EQ(alice->quit(60000), 0);
    EXPECT_EQ(third->quit(), 0);
}

// Removed from a group and added back, alice writes there again at once: her window shows the
// composer again as soon as her device hears she is back, with no restart, and what she types
// reaches bob.
TEST_F(WritingScreenTest, AMemberAddedBackToAGroupWritesThereAgainWithoutARestart)
{
    alice = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    std::unique_ptr<PeerProcess> bobPeer;
    QString direct;
    startWindowBesidePeer(*alice, QStringLiteral("alice"), bobPeer, QStringLiteral("bob"), kPassword, direct);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject made =
        bobPeer->command(QStringLiteral("create-group %1 %2").arg(quoted(QStringLiteral("Pane group")), id(QStringLiteral("alice"))),
                         QStringLiteral("create-group"));
    ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
    const QString group = made.value(QStringLiteral("conversationId")).toString();
    ASSERT_TRUE(open(*alice, QStringLiteral("Pane group")));

    const QJsonObject removed = bobPeer->command(QStringLiteral("remove-members %1 %2").arg(group, id(QStringLiteral("alice"))),
                                                 QStringLiteral("remove-members"), kCatchUpMs);
    ASSERT_TRUE(removed.value(QStringLiteral("ok")).toBool()) << compactJson(removed).toStdString();
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Enter a message...\" gone=1 timeout=%1").arg(kCatchUpMs)));

    const QJsonObject added = bobPeer->command(QStringLiteral("add-members %1 %2").arg(group, id(QStringLiteral("alice"))),
                                               QStringLiteral("add-members"), kCatchUpMs);
    ASSERT_TRUE(added.value(QStringLiteral("ok")).toBool()) << compactJson(added).toStdString();
    ASSERT_TRUE(alice->did(QStringLiteral("wait-text \"Enter a message...\" role=EditableText timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(alice->did(QStringLiteral("wait-text \"Pane group\" role=Heading timeout=1")));
    ASSERT_TRUE(write(*alice, QStringLiteral("back in the group")));
    const QJsonObject received =
        bobPeer->command(QStringLiteral("wait-message %1 %2 %3").arg(group, quoted(QStringLiteral("back in the group"))).arg(kCatchUpMs),
                         QStringLiteral("wait-message"), kCatchUpMs + 10000);
    EXPECT_TRUE(received.value(QStringLiteral("ok")).toBool()) << compactJson(received).toStdString();
    EXPECT_EQ(alice->quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
