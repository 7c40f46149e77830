// The bubbles of messages that record events: save requests and their answers, system notices
// and call records; their texts as tables and their view models over a real database.
#include "backend/prefs.h"
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/conversation/call_history_message_view_model.h"
#include "ui/conversation/request_message_view_model.h"
#include "ui/conversation/system_message_view_model.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::localTime;
using Seeded = test::ScreenWorld::SeededMessage;

// The signed-in user of ScreenWorld.
const QString kMe = QStringLiteral("me");
// Markup that must reach the screen as plain characters when used as a first name. It holds no
// single quote, which lets it be pasted into a quoted SQL literal further down without ending that
// literal.
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");

// ---- call records ----

TEST(CallHistoryTexts, ReasonsNormaliseAndEmptyReasonsReadTheDuration)
{
    // With an empty reason the outcome is read from the duration: 0, -1, -2 and -3 stand for no
    // answer, busy, rejected and cancelled, and other values, even -7, count as completed. A
    // reason that is given wins over the duration, after case, spaces and punctuation are dropped,
    // so "No-Answer" gives "noAnswer". A word that is not known, such as "transferred", gives an
    // empty result, while "é" behaves like an empty reason and falls back to the duration.
    const struct {
        const char *reason;
        std::int64_t duration;
        const char *shown;
    } cases[] = {
        {"", 0, "noAnswer"},
        {"", -1, "busy"},
        {"", -2, "rejected"},
        {"", -3, "cancelled"},
        {"", 65000, "completed"},
        {"", -7, "completed"},
        {"  ", 0, "noAnswer"},
        {"Initiated", 0, "initiated"},
        {"ANSWERED", 0, "answered"},
        {"completed", 0, "completed"},
        {"No-Answer", 0, "noAnswer"},
        {"missed", 0, "missed"},
        {"Missed Call", 0, "missed"},
        {"declined", 0, "declined"},
        {"rejected", 0, "rejected"},
        {"canceled", 0, "cancelled"},
        {"cancelled", 0, "cancelled"},
        {"user_busy", 0, "busy"},
        {"busy", 0, "busy"},
        {"failed!", 0, "failed"},
        {"transferred", 0, ""},
        {"\xc3\xa9", 0, "noAnswer"},
        {"\xc3\xa9", 5000, "completed"},
    };
    // The reason and duration are streamed so that a failing row can be told from its neighbours.
    // The reason goes through UTF-8 because of the "é" rows; the expected names are plain ASCII.
    for (const auto &c : cases)
        EXPECT_EQ(callHistoryReasonForDisplay(QString::fromUtf8(c.reason), c.duration), QString::fromLatin1(c.shown))
            << c.reason << " " << c.duration;
}

TEST(CallHistoryTexts, StatusTitleAndDurationLines)
{
    // The inputs are the normalised names that callHistoryReasonForDisplay returns, and the two
    // texts are for the side that sent the call message and for the other side. "declined" and
    // "rejected" mirror each other: what reads "You rejected the call" for one reads "User
    // rejected the call" for the other. "completed" has no label here, because the bubble shows
    // the call's length in its place.
    const struct {
        const char *reason;
        const char *mine;
        const char *theirs;
        bool failure;
    } cases[] = {
        {"initiated", "You started the call", "Call started", false},
        {"answered", "You answered the call", "Call answered", false},
        {"busy", "User is busy", "User is busy", true},
        {"declined", "You rejected the call", "User rejected the call", true},
        {"rejected", "User rejected the call", "You rejected the call", true},
        {"cancelled", "Call was cancelled", "Call was cancelled", true},
        {"missed", "Missed call", "Missed call", true},
        {"noAnswer", "No answer", "Missed call", true},
        {"failed", "Tap to try again", "Tap to try again", true},
        {"completed", "", "", false},
        {"", "", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(callHistoryStatusLabel(QString::fromLatin1(c.reason), true), QString::fromLatin1(c.mine)) << c.reason;
        EXPECT_EQ(callHistoryStatusLabel(QString::fromLatin1(c.reason), false), QString::fromLatin1(c.theirs)) << c.reason;
        EXPECT_EQ(isCallFailureReason(QString::fromLatin1(c.reason)), c.failure) << c.reason;
    }
    // The second argument selects video or voice. Of the reasons tried here, "failed" changes the
    // title; "missed" and an empty reason leave the plain name of the call.
    EXPECT_EQ(callHistoryTitleLabel(QStringLiteral("failed"), true), QStringLiteral("Video call failed"));
    EXPECT_EQ(callHistoryTitleLabel(QStringLiteral("failed"), false), QStringLiteral("Voice call failed"));
    EXPECT_EQ(callHistoryTitleLabel(QStringLiteral("missed"), true), QStringLiteral("Video call"));
    EXPECT_EQ(callHistoryTitleLabel(QString(), false), QStringLiteral("Voice call"));

    // Milliseconds are cut down to whole seconds, so 999 reads "0s", and 3723000 is 3600000 +
    // 120000 + 3000, hence "1h 2m 3s". Units below the largest one are kept even when zero, as in
    // "1h 0m 0s". Negative values read "0s", which matters because a duration can also be a
    // negative outcome code.
    const std::pair<std::int64_t, const char *> durations[] = {
        {3723000, "1h 2m 3s"}, {125000, "2m 5s"}, {65000, "1m 5s"},      {999, "0s"}, {0, "0s"},
        {-5000, "0s"},         {60000, "1m 0s"},  {3600000, "1h 0m 0s"},
    };
    for (const auto &[ms, text] : durations)
        EXPECT_EQ(formatCallDuration(ms), QString::fromLatin1(text)) << ms;
}

// ---- system notices ----

TEST(SystemTexts, EachTypeForMeAndForOthers)
{
    using T = SystemMessageType;
    // The sender is whoever caused the event and the user is the one it happened to. They are kept
    // apart because an added member's notice names both of them.
    const std::optional<QString> s = QStringLiteral("Sam Sender");
    const std::optional<QString> u = QStringLiteral("Uma User");
    // The flag says whether the affected user is the one signed in, which turns "Uma User was
    // removed" into "You have been removed". A missing sender reads "Admin" where someone was
    // added and "Someone" where decryption failed, so the fallback depends on the type. The
    // deleted account row passes true and still expects the name, since that text has no form for
    // oneself.
    const struct {
        T type;
        bool me;
        std::optional<QString> sender;
        const char *text;
    } cases[] = {
        {T::unknown, false, s, "Unknown error"},
        {T::adminAddedUser, true, s, "Sam Sender added you"},
        {T::adminAddedUser, false, s, "Uma User was added to the group by Sam Sender"},
        {T::adminAddedUser, false, std::nullopt, "Uma User was added to the group by Admin"},
        {T::adminKickedUser, true, s, "You have been removed from the group"},
        {T::adminKickedUser, false, s, "Uma User was removed from the group"},
        {T::userExitedGroup, true, s, "You left the group"},
        {T::userExitedGroup, false, s, "Uma User has left the group"},
        {T::userBecameAdmin, true, s, "You are now a group admin"},
        {T::userBecameAdmin, false, s, "Uma User is now a group admin"},
        {T::chatCleanedByAdmin, true, s, "Admin has cleared messages from this group chat"},
        {T::privateChatCreated, false, s, "Private chat created"},
        {T::userChangedDevice, true, s, "You have changed device or reinstalled Tolvic. Previous messages deleted for privacy reasons."},
        {T::userChangedDevice, false, s, "Uma User has reset Tolvic app, previous messages have been deleted for privacy reasons."},
        {T::userDeletedAccount, true, s, "Uma User has deleted their account"},
        {T::userScreenshotted, false, s, "Uma User has screenshotted the conversation"},
        {T::decryptionError, false, s, "Message from Sam Sender failed to decrypt"},
        {T::decryptionError, false, std::nullopt, "Message from Someone failed to decrypt"},
        {T::userScreenRecorded, false, s, "Uma User has screen recorded the conversation"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SystemMessageViewModel::textFor(c.type, c.sender, u, c.me), QString::fromUtf8(c.text)) << int(c.type) << " " << c.me;
    // The affected user may have no name either; the sender's name must not be put in its place.
    EXPECT_EQ(SystemMessageViewModel::textFor(T::adminKickedUser, s, std::nullopt, false),
              QStringLiteral("Someone was removed from the group"));
}

// ---- save requests ----

TEST(RequestTexts, TitlesSubtitlesAndWhoMayAnswer)
{
    // The referenced message is sent by me, which makes me the owner of the file and so the one
    // who may answer.
    Message attachmentMessage;
    attachmentMessage.id = QStringLiteral("file");
    attachmentMessage.conversationId = QStringLiteral("c1");
    attachmentMessage.senderId = kMe;
    AttachmentMessage attachment;
    attachment.messageId = QStringLiteral("file");
    // The padding is deliberate input: titles and the file name of the state are expected trimmed.
    attachment.filename = QStringLiteral("  report.pdf ");
    // Builds the complete input of stateFor in memory, so no database is needed. Each call returns
    // a fresh value, and the cases below can spoil one field without touching the others. The
    // requester's name stays "Bob Brown" whoever the requester is; a title seen by the requester
    // says "You" and does not use it.
    const auto facts = [&](RequestMessageType type, const QString &requester, const QString &me) {
        RequestFacts f;
        f.request.messageId = QStringLiteral("req");
        f.request.type = type;
        f.request.referencedMessageId = QStringLiteral("file");
        f.requesterName = QStringLiteral("Bob Brown");
        f.referenced = attachmentMessage;
        f.attachment = attachment;
        f.message.id = QStringLiteral("req");
        f.message.conversationId = QStringLiteral("c1");
        f.message.senderId = requester;
        f.me = me;
        return f;
    };
    using T = RequestMessageType;
    const QString bob = QStringLiteral("bob");
    // Bob asks me (the owner); Bob's own device sees the same row as the requester.
    const struct {
        T type;
        QString me;
        bool canRespond;
        const char *title;
        const char *subtitle;
    } cases[] = {
        {T::requestToSave, kMe, true, "Bob Brown requested to save report.pdf.", ""},
        {T::requestToSave, bob, false, "You requested to save report.pdf.", ""},
        {T::acceptRelease, kMe, false, "Save request for report.pdf approved", ""},
        {T::acceptRelease, bob, false, "Save request for report.pdf approved", "Your save request was accepted."},
        {T::declined, kMe, false, "Save request declined.", "You declined this save request."},
        {T::declined, bob, false, "Save request declined.", "Your save request was declined."},
        {T::unknown, kMe, false, "", ""},
    };
    // Each row is asked by bob and differs in who looks at it. An open request can be answered by
    // the owner alone, and once the type is acceptRelease or declined the owner cannot answer
    // again.
    for (const auto &c : cases) {
        const RequestMessageState state = RequestMessageViewModel::stateFor(facts(c.type, bob, c.me));
        EXPECT_EQ(state.canRespond, c.canRespond) << int(c.type) << qPrintable(c.me);
        // value_or makes a missing title and an empty one equal, so the table does not settle
        // which of the two an unknown type returns.
        EXPECT_EQ(state.title.value_or(QString()), QString::fromLatin1(c.title)) << int(c.type) << qPrintable(c.me);
        EXPECT_EQ(state.subtitle.value_or(QString()), QString::fromLatin1(c.subtitle)) << int(c.type) << qPrintable(c.me);
        // An unknown type is not the same as an unavailable request: it has no text and no answer,
        // but its file name is still resolved.
        EXPECT_FALSE(state.unavailable);
        EXPECT_EQ(state.filename, QStringLiteral("report.pdf"));
    }

    // No name, a blank name, no file name anywhere.
    RequestFacts nameless = facts(T::requestToSave, bob, kMe);
    nameless.requesterName = std::nullopt;
    // A name of blanks counts as missing, so the lookup moves on to the attachment's name. That
    // one is emptied on the next line to reach the final fallback, "this file".
    nameless.request.filename = QStringLiteral("   ");
    nameless.attachment->filename = QString();
    EXPECT_EQ(RequestMessageViewModel::stateFor(nameless).title, QStringLiteral("Someone requested to save this file."));
    nameless.requesterName = QString();
    EXPECT_EQ(RequestMessageViewModel::stateFor(nameless).title, QStringLiteral("Someone requested to save this file."));
    // The words "this file" belong to the title alone; the state reports that there is no file
    // name.
    EXPECT_EQ(RequestMessageViewModel::stateFor(nameless).filename, std::nullopt);
    // The row's own file name wins over the attachment's.
    RequestFacts named = facts(T::requestToSave, bob, kMe);
    named.request.filename = QStringLiteral(" scan.pdf ");
    EXPECT_EQ(RequestMessageViewModel::stateFor(named).title, QStringLiteral("Bob Brown requested to save scan.pdf."));

    // Unavailable: another conversation's message, a message that is no attachment, the
    // requester's own message. None of them can be answered.
    RequestFacts elsewhere = facts(T::requestToSave, bob, kMe);
    // The request lies in c1, so a reference into c2 must not let it act on a message of another
    // conversation.
    elsewhere.referenced->conversationId = QStringLiteral("c2");
    RequestFacts notAttachment = facts(T::requestToSave, bob, kMe);
    notAttachment.attachment = std::nullopt;
    // Here the requester and the sender of the referenced message are both me, so there is no one
    // else to ask.
    RequestFacts own = facts(T::requestToSave, kMe, kMe);
    for (const RequestFacts &f : {elsewhere, notAttachment, own}) {
        const RequestMessageState state = RequestMessageViewModel::stateFor(f);
        EXPECT_TRUE(state.unavailable);
        EXPECT_FALSE(state.canRespond);
        EXPECT_EQ(state.title, std::nullopt);
    }
    // Nobody signed in: nobody may answer.
    EXPECT_FALSE(RequestMessageViewModel::stateFor(facts(T::requestToSave, bob, QString())).canRespond);
}

// The message repository of the tests, recording also where an answer goes; answers may fail.
class AnsweringMessageRepository : public test::RecordingMessageRepository {
public:
    using RecordingMessageRepository::RecordingMessageRepository;

    // One call of sendRequestMessage. Absent optionals are stored as an empty list or string, so a
    // test that compares these fields cannot tell absent from empty.
    struct Answer {
        QString conversationId;
        RequestPayload payload;
        QStringList recipients;
        QString requestMessageId;
    };
    std::vector<Answer> answers;
    // Null means that answers succeed. When set, it is thrown to the caller after the gate, in
    // place of the row's update.
    std::exception_ptr failure;
    // Holds an answer half way while closed, which lets a test act on the bubble during a pending
    // send. Tests that never touch it have their answers pass straight through.
    test::Gate gate;

    // The arguments are taken by value, so they live in the coroutine's frame and stay valid
    // across the suspensions below.
    QCoro::Task<> sendRequestMessage(QString conversationId, RequestPayload payload, std::optional<QStringList> recipients,
                                     std::optional<QString> requestMessageId) override
    {
        // Recorded before the gate and before the failure, so the list counts attempts: a blocked
        // or failed answer is in it too.
        answers.push_back(Answer{conversationId, payload, recipients.value_or(QStringList()), requestMessageId.value_or(QString())});
        co_await gate.wait();
        // Thrown before the update, so the request row keeps its type and the bubble has reason to
        // keep offering its buttons.
        if (failure)
            std::rethrow_exception(failure);
        // As the engine does: the request row takes the answer.
        std::shared_ptr<Database> database = real->session().database;
        // This change of the row is what the bubbles react to; without it a sent answer would
        // leave the buttons in place. A payload type other than acceptRelease is stored as
        // declined.
        co_await database->execute(
            Query(QStringLiteral("UPDATE request_message SET type = ? WHERE message_id = ?"),
                  std::vector<SqlValue>{code(payload.requestType == RequestPayloadType::acceptRelease ? RequestMessageType::acceptRelease
                                                                                                      : RequestMessageType::declined),
                                        requestMessageId.value_or(QString())}));
    }
};

// Gives each test a one-to-one conversation between me and bob, with the recording repository
// registered in place of the world's own. View models must be made after the constructor has run,
// so that they meet the replacement.
class EventMessagesTest : public ::testing::Test {
protected:
    EventMessagesTest()
    {
        // Shares the world's session and clock, so its updates land in the same database that the
        // view models watch.
        answering = std::make_shared<AnsweringMessageRepository>(world.session, world.clock);
        ServiceRegistry::instance().put<MessageRepository>(answering);
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
        world.addConversation(QStringLiteral("c1"), ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("bob")},
                              localTime(2026, 3, 1, 8, 0));
        // Four devices of which two should receive an answer: bob-old is marked deleted and carol
        // is not in the conversation. The acceptance test relies on this to show that both kinds
        // are left out.
        for (const auto &[device, user, deleted] : {std::tuple{"bob-phone", "bob", false}, std::tuple{"bob-old", "bob", true},
                                                    std::tuple{"my-device", "me", false}, std::tuple{"carol-phone", "carol", false}}) {
            UserDevicesCompanion row = UserDevicesCompanion::insert(QString::fromLatin1(device), QString::fromLatin1(user));
            if (deleted)
                row.deletedAt = std::optional<Timestamp>(Timestamp::now());
            test::runSync(world.session.database->insert(row));
        }
        toasts.makeActive();
    }
    // The registry is a process-wide instance that outlives the fixture, so the world's repository
    // is put back. The body runs before the members are destroyed, while world is still alive.
    ~EventMessagesTest() override { ServiceRegistry::instance().put<MessageRepository>(world.messages); }

    // My locked attachment, and bob's request to save it.
    Message request(RequestMessageType type = RequestMessageType::requestToSave)
    {
        // Two rows are needed because a request points to another message: "file" from me at 9:00,
        // then "req" from bob at 9:05. Both are in c1, without which the request would count as
        // unavailable.
        Seeded file;
        file.id = QStringLiteral("file");
        file.conversationId = QStringLiteral("c1");
        file.senderId = kMe;
        file.createdAt = localTime(2026, 3, 1, 9, 0);
        file.type = MessageType::attachment;
        file.attachmentLocked = true;
        // Copied to share the conversation; the id, sender, type and time are then replaced, and
        // the lock is cleared because it belongs to the attachment.
        Seeded ask = file;
        ask.id = QStringLiteral("req");
        ask.senderId = QStringLiteral("bob");
        ask.type = MessageType::request;
        ask.attachmentLocked.reset();
        ask.createdAt = localTime(2026, 3, 1, 9, 5);
        world.addMessages({file, ask});
        test::runSync(
            world.session.database->insert(RequestMessagesCompanion::insert(QStringLiteral("req"), type, QStringLiteral("file"))));
        // Read back from the table so that the tests hand the bubble a message as the database
        // stores it. front() relies on the insert above having made the row.
        return Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = 'req'"))).front());
    }
    // Joins title and message, as in "Success: Save request approved", so that one comparison
    // checks the number, order and wording of the toasts.
    QStringList toastTexts() const
    {
        QStringList out;
        for (int i = 0; i < toasts.rowCount(); ++i)
            out.append(toasts.titleAt(i) + QStringLiteral(": ") + toasts.messageAt(i));
        return out;
    }
    // Returns void because ASSERT_TRUE requires it. A condition that is not met is recorded as a
    // failure and ends this helper; the calling test goes on with its next line.
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }

    // Declared first because answering is built from its session and clock, and so destroyed last.
    test::ScreenWorld world;
    std::shared_ptr<AnsweringMessageRepository> answering;
    test::HeldToasts toasts;
};

TEST_F(EventMessagesTest, TheOwnerAcceptsOnceAndTheBubbleFollowsItsRow)
{
    const Message row = request();
    RequestMessageViewModel bubble;
    bubble.setMessage(MessageItem(row));
    bubble.start();
    // The content is loaded while events run, so nothing may be expected of the bubble directly
    // after start().
    waitFor([&] { return bubble.hasRequest() && !bubble.title().isEmpty(); });
    EXPECT_EQ(bubble.title(), QStringLiteral("Bob Brown requested to save report.pdf."));
    EXPECT_TRUE(bubble.showsButtons());

    // A double click sends one answer.
    answering->gate.close();
    bubble.onAccept();
    // Checked without running events in between: the flag has to be set inside onAccept itself,
    // otherwise the second click would slip in before the first had begun to send.
    EXPECT_TRUE(bubble.isAnswering());
    bubble.onAccept();
    // The answer reaches the repository only while events run. It is now recorded and stuck at the
    // closed gate.
    waitFor([&] { return answering->answers.size() == 1u; });
    // A different answer is refused as well while one is pending, not just a repeat of the same
    // one.
    bubble.onDecline();
    bubble.onAccept();
    // Leaves time for a wrongly accepted second answer to show up before they are counted.
    test::drainEvents(20);
    ASSERT_EQ(answering->answers.size(), 1u);
    answering->gate.open();
    // The buttons vanish once the repository has updated the request row and the bubble has read
    // it again.
    waitFor([&] { return !bubble.showsButtons(); });
    const auto &answer = answering->answers.front();
    EXPECT_EQ(answer.conversationId, QStringLiteral("c1"));
    EXPECT_EQ(answer.payload.requestType, RequestPayloadType::acceptRelease);
    // The payload names the file that was asked for, while the request being answered travels
    // separately as requestMessageId. Mixing them up would update the wrong row or none.
    EXPECT_EQ(answer.payload.messageId, QStringLiteral("file"));
    EXPECT_EQ(answer.payload.filename, QStringLiteral("report.pdf"));
    EXPECT_EQ(answer.requestMessageId, QStringLiteral("req"));
    // Sorted because the order of the devices is no part of the rule. My own device is among them,
    // next to bob's one device that is not deleted.
    QStringList recipients = answer.recipients;
    recipients.sort();
    EXPECT_EQ(recipients, (QStringList{QStringLiteral("bob-phone"), QStringLiteral("my-device")}));
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Success: Save request approved")});
    EXPECT_EQ(bubble.title(), QStringLiteral("Save request for report.pdf approved"));
    EXPECT_EQ(bubble.subtitle(), QString());
}

TEST_F(EventMessagesTest, AFailedAnswerKeepsTheButtonsAndTheRequesterCannotAnswer)
{
    const Message row = request();
    // Applies to each answer until it is cleared, so both the decline and the later accept fail.
    answering->failure = std::make_exception_ptr(NetworkException(QStringLiteral("down")));
    RequestMessageViewModel bubble;
    bubble.setMessage(MessageItem(row));
    bubble.start();
    waitFor([&] { return bubble.showsButtons(); });
    bubble.onDecline();
    // onDecline marks the bubble as answering at once, so this wait ends when the failure has been
    // handled and not before the send.
    waitFor([&] { return !bubble.isAnswering(); });
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Failed to decline save request")});
    EXPECT_TRUE(bubble.showsButtons());
    // Works only if the failure released the guard against double answers. The first toast is
    // still held, so the second attempt is finished when there are two.
    bubble.onAccept();
    waitFor([&] { return toasts.rowCount() == 2; });
    EXPECT_EQ(toastTexts().last(), QStringLiteral("Error: Failed to approve save request"));

    // Signed in as bob, the same row is my own request: no buttons.
    Prefs::setLoggedInIds(QStringLiteral("bob"), QStringLiteral("bob-phone"), QStringLiteral("bob@local.test"));
    // A new view model is made after the change of user, with the same message row, so the
    // difference in text comes from who is signed in.
    RequestMessageViewModel requester;
    requester.setMessage(MessageItem(row));
    requester.start();
    waitFor([&] { return !requester.title().isEmpty(); });
    EXPECT_EQ(requester.title(), QStringLiteral("You requested to save report.pdf."));
    EXPECT_FALSE(requester.showsButtons());
    // Hidden buttons are not the only barrier: a direct call must send nothing either. The count
    // stays at 2, the failed decline and the failed accept from before.
    requester.onAccept();
    test::drainEvents();
    EXPECT_EQ(answering->answers.size(), 2u);
    // The ids are static preferences and not part of the bubble, so they are set back to the user
    // the fixture works with.
    Prefs::setLoggedInIds(kMe, QStringLiteral("my-device"), QStringLiteral("mia@local.test"));
}

TEST_F(EventMessagesTest, SystemAndCallRowsBecomeTheirTexts)
{
    Seeded notice;
    notice.id = QStringLiteral("sys");
    notice.conversationId = QStringLiteral("c1");
    notice.senderId = QStringLiteral("bob");
    notice.createdAt = localTime(2026, 3, 1, 9, 0);
    notice.type = MessageType::system;
    Seeded call = notice;
    call.id = QStringLiteral("call");
    call.senderId = kMe;
    call.type = MessageType::call;
    // Adds just the general message rows; the detail rows for the notice and the call come later,
    // to check that a bubble already started picks them up.
    world.addMessages({notice, call});
    const Message noticeRow = Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = 'sys'"))).front());

    SystemMessageViewModel system;
    system.setMessage(MessageItem(noticeRow));
    system.start();
    test::drainEvents(20);
    // A message whose detail row has not arrived yet shows no text, rather than a text for an
    // unknown type.
    EXPECT_FALSE(system.hasText());
    // The affected user is me and the message's sender is bob, which selects the wording "Bob
    // Brown added you".
    test::runSync(world.session.database->insert(
        SystemMessagesCompanion::insert(QStringLiteral("sys"), QString(), kMe, QStringLiteral("c1"), SystemMessageType::adminAddedUser)));
    waitFor([&] { return system.hasText(); });
    EXPECT_EQ(system.text(), QStringLiteral("Bob Brown added you"));

    CallHistoryMessageViewModel record;
    // This view model takes an id and the side it was sent from, not a whole message; both are set
    // before it starts watching.
    record.setMessageId(QStringLiteral("call"));
    record.setSentByMe(true);
    record.start();
    test::drainEvents(20);
    EXPECT_FALSE(record.hasRow());
    // No reason is stored, so the duration decides: -2 becomes "rejected", which reads "User
    // rejected the call" for the sender and counts as a failure.
    CallHistoryMessagesCompanion callRow = CallHistoryMessagesCompanion::insert(QStringLiteral("call"), -2, false);
    test::runSync(world.session.database->insert(callRow));
    waitFor([&] { return record.hasRow(); });
    EXPECT_EQ(record.title(), QStringLiteral("Voice call"));
    EXPECT_EQ(record.statusText(), QStringLiteral("User rejected the call"));
    EXPECT_TRUE(record.isFailure());
    // The side alone changes here, with no write to the database, so the text must be worked out
    // again at once.
    record.setSentByMe(false);
    EXPECT_EQ(record.statusText(), QStringLiteral("You rejected the call"));
    // The stored reason now replaces the reading from the duration, and 65000 ms becomes the
    // status text "1m 5s". The video flag changes in the same statement, so the title follows too.
    world.rows(Query(QStringLiteral(
        "UPDATE call_history_message SET duration = 65000, is_video_call = 1, reason = 'completed' WHERE message_id = 'call'")));
    waitFor([&] { return record.isCompleted(); });
    EXPECT_EQ(record.statusText(), QStringLiteral("1m 5s"));
    EXPECT_EQ(record.title(), QStringLiteral("Video call"));
    EXPECT_FALSE(record.isFailure());
}

// A notice's card fits its text and re-wraps as the row narrows and widens, with no binding loop
// between the card's width and its text's (the window's resizes re-wrap every notice shown).
TEST_F(EventMessagesTest, NoticesReWrapAsTheRowResizesWithoutABindingLoop)
{
    // A very long name makes the texts wrap in a narrow window while they still fit on one line at
    // 900.
    world.rows(
        Query(QStringLiteral("UPDATE \"user\" SET first_name = 'Bartholomew Maximilian', last_name = 'Featherstonehaugh-Cholmondeley' "
                             "WHERE id = 'bob'")));
    Seeded notice;
    notice.id = QStringLiteral("sys");
    notice.conversationId = QStringLiteral("c1");
    notice.senderId = QStringLiteral("bob");
    notice.createdAt = localTime(2026, 3, 1, 9, 0);
    notice.type = MessageType::system;
    world.addMessages({notice});
    test::runSync(world.session.database->insert(
        SystemMessagesCompanion::insert(QStringLiteral("sys"), QString(), kMe, QStringLiteral("c1"), SystemMessageType::adminAddedUser)));
    const Message noticeRow = Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = 'sys'"))).front());
    const Message requestRow = request();
    // Pairs a QML file with the message it shows, so that the same resizing checks run over both
    // kinds of card.
    struct Bubble {
        const char *url;
        Message row;
        const char *text; // the object name of its first line
    };
    const Bubble bubbles[] = {
        {"qrc:/qt/qml/Tolvic/Conversation/SystemMessageBubble.qml", noticeRow, "systemText"},
        {"qrc:/qt/qml/Tolvic/Conversation/RequestMessageBubble.qml", requestRow, "requestTitle"},
    };
    for (const Bubble &bubble : bubbles) {
        SCOPED_TRACE(bubble.url);
        // Must exist before the screen is built, since loading the QML can already give warnings.
        test::QtWarningCapture warnings;
        test::ScreenUnderTest screen(QString::fromLatin1(bubble.url),
                                     {{QStringLiteral("message"), QVariant::fromValue(MessageItem(bubble.row))}}, QSize(900, 300));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        QQuickItem *text = screen.find(QString::fromLatin1(bubble.text));
        ASSERT_NE(text, nullptr);
        // Waits for the long name itself, because measuring before the text has loaded would check
        // an empty card.
        waitFor([&] { return text->property("text").toString().contains(QStringLiteral("Featherstonehaugh")); });
        QQuickItem *card = nullptr;
        // Takes the first rectangle below the root as the card. A rectangle added ahead of it in
        // the QML would be measured in its place.
        for (QQuickItem *item : test::allItems(screen.root())) {
            if (!card && item != screen.root() && item->inherits("QQuickRectangle"))
                card = item;
        }
        ASSERT_NE(card, nullptr);
        // Goes down and up twice and ends at the starting width, so a card that shrinks but does
        // not grow again fails at the last step.
        for (const int width : {900, 320, 700, 400, 900}) {
            SCOPED_TRACE(width);
            screen.resize(QSize(width, 300));
            // Both areas are mapped to scene coordinates, as each item's own coordinates start at
            // its own corner and could not be compared.
            const QRectF cardArea = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
            const QRectF textArea = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
            // The card must stay at least 32 narrower than the window, with half a pixel allowed
            // for rounding: at 320 it may be 288.5 wide at most.
            EXPECT_LE(cardArea.width(), width - 32 + 0.5);
            // The text lies inside its card and is drawn whole: wrapped where the row is narrow,
            // on one line where it is wide.
            EXPECT_TRUE(cardArea.contains(textArea)) << cardArea.width() << " " << textArea.width();
            const int lines = text->property("lineCount").toInt();
            // Of the widths used, this holds for 320 alone. At 400 and 700 the number of lines is
            // left open, since it depends on the font.
            if (width < 400)
                EXPECT_GT(lines, 1);
            if (width >= 900)
                EXPECT_EQ(lines, 1);
            EXPECT_EQ(text->property("truncated").toBool(), false);
        }
        // QML reports a binding loop as a warning and carries on, so it would go unnoticed without
        // this check. It covers the load and the whole run of resizes.
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
}

TEST_F(EventMessagesTest, BubblesLoadCleanWithHostileNames)
{
    // Changes the first name alone; the last name stays "Brown", which the text expected below
    // still contains.
    world.rows(Query(QStringLiteral("UPDATE \"user\" SET first_name = '%1' WHERE id = 'bob'").arg(kHostile)));
    const Message row = request();
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        test::QtWarningCapture warnings;
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/RequestMessageBubble.qml"),
                                     {{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}}, QSize(600, 200));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        // Waits for the part of the title after the name, so that a wrongly drawn name shows up as
        // its own failure below and not as a wait that never ends.
        waitFor([&] { return test::shows(screen.root(), QStringLiteral(" requested to save report.pdf.")); });
        test::settle(screen.window());
        // The tags must appear letter by letter. Had they been taken as markup, this text would
        // not be found.
        EXPECT_TRUE(test::shows(screen.root(), kHostile + QStringLiteral(" Brown requested")));
        EXPECT_NE(screen.find(QStringLiteral("acceptRequestButton")), nullptr);
        EXPECT_TRUE(screen.find(QStringLiteral("acceptRequestButton"))->isVisible());
        // Checks the items themselves as well: none may be set to render rich text, whatever name
        // is shown at the moment.
        EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty()) << qPrintable(test::richTextItems(screen.root()).join(u'\n'));
        EXPECT_TRUE(test::controlsWithoutAccessibleName(screen.root()).isEmpty());
        const QStringList unfocused = test::controlsWithoutVisibleFocus(screen.window(), screen.root());
        EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(unfocused.join(u'\n'));
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
    // The palette choice outlasts the screen, so the override is dropped for the tests that
    // follow.
    test::useDarkPalette(std::nullopt);
}

} // namespace
} // namespace tolvic
