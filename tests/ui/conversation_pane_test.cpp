// The open conversation headless over a real database: what its view model derives (header,
// options, composer mode) and keeps across derivations, the sends with their busy flag and what
// a failure leaves, the quote with its versions, the pane's options, the quote views, the message
// information and the user information.
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/face/video_frame_reader.h"
#include "backend/service_registry.h"
#include "pane_conversation_repository.h"
#include "screen_world.h"
#include "support/thread_gate.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/call/start_call.h"
#include "ui/conversation/quoted_message_view_model.h"
#include "ui/components/toast_host.h"
#include "ui/composer/attachment_intake_controller.h"
#include "ui/conversation/call_starter.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversation_pane_controller.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/conversation/message_info_view_model.h"
#include "ui/conversation/user_info_overlay_cubit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUuid>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

namespace e = conversation_messages_event;
using Seeded = test::ScreenWorld::SeededMessage;
using test::localTime;
using Option = ConversationOption;

// The signed-in user of the screen world ("me"), spelt out: a copy of its constant may be made before it exists.
const QString kMe = QStringLiteral("me");
const QString kAnn = QStringLiteral("ann");
const QString kBob = QStringLiteral("bob");
const QString kDirect = QStringLiteral("c-ann");
// The ids are used as data too: the table test reads the expected conversation type from the first
// letter, so "g-team" and "g-none" count as groups and "c-ann" as one-to-one. A new group id used
// there has to begin with g.
const QString kGroup = QStringLiteral("g-team");
const QString kOther = QStringLiteral("c-bob");

// Runs the event loop until the condition holds. The assertion sits in a helper, so a timeout
// marks the test as failed but returns from this function alone; the calling test goes on with its
// next line.
void waitFor(const std::function<bool()> &done)
{
    ASSERT_TRUE(test::processEventsUntil(done, 60000));
}

FileAttachment file(const QString &name)
{
    // Builds a value and creates nothing on disk: "a.pdf" becomes the path "/tmp/a.pdf" with type
    // document. Two calls with the same name give equal values, which is what lets the tests
    // compare whole attachment lists.
    return FileAttachment{name, QStringLiteral("/tmp/") + name, std::nullopt, FileAttachmentType::document};
}

// Every test starts from the same small world: Ann and Bob, a one-to-one with each of them and a
// group of three in which nobody has been made admin by the test yet. View models run against the
// real database, while sends are recorded by the world and conversation calls go through a
// repository double that can hold, record and fail them.
class ConversationPaneTest : public ::testing::Test {
protected:
    ConversationPaneTest()
    {
        // Toasts raised by the code under test land in this host, where toastTexts() reads them
        // back.
        toasts.makeActive();
        world.addUser(kAnn, QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addUser(kBob, QStringLiteral("Bob"), QStringLiteral("Stone"));
        world.addConversation(kDirect, ConversationType::oneToOne, std::nullopt, {kMe, kAnn}, localTime(2026, 3, 1, 8, 0));
        world.addConversation(kGroup, ConversationType::group, QStringLiteral("Team"), {kMe, kAnn, kBob}, localTime(2026, 3, 1, 8, 0));
        world.addConversation(kOther, ConversationType::oneToOne, std::nullopt, {kMe, kBob}, localTime(2026, 3, 1, 8, 0));
        auto &registry = ServiceRegistry::instance();
        // The repository already registered is looked up first, wrapped, and then replaced by the
        // wrapper under the same type. The steps cannot be swapped, since the wrapper needs the
        // earlier one to pass on to. View models must be opened after this, so that the gate, the
        // call list and the failures take effect.
        conversations = std::make_shared<test::PaneConversationRepository>(registry.find<ConversationRepository>());
        registry.put<ConversationRepository>(conversations);
    }

    // Opens a conversation without waiting for anything: the first state may still be empty on
    // return, so callers wait for the field they need. If a counter is passed, it goes up by one
    // at each deletion callback and has to outlive the model, because the callback keeps the bare
    // pointer.
    std::unique_ptr<ConversationMessagesViewModel> open(const QString &id, int *deletions = nullptr)
    {
        auto model = std::make_unique<ConversationMessagesViewModel>(
            [deletions] {
                if (deletions)
                    ++*deletions;
            },
            id);
        return model;
    }
    // Returns once the composer accepts text, which means the first derivation is complete. It
    // suits conversations the user may write in; for a group the user was removed from or left,
    // the mode stays none and the wait would run into its timeout, so those tests call open() and
    // wait for the title.
    std::unique_ptr<ConversationMessagesViewModel> openReady(const QString &id)
    {
        auto model = open(id);
        waitFor([&] { return model->state().inputMode == MessagesInputMode::normal; });
        return model;
    }

    // Writes the member row directly, past the repository. The row id is built from the pair, such
    // as "g-team_me", so a second call for the same user and conversation addresses the same row
    // instead of adding another member.
    void setMember(const QString &conversation, const QString &user, ConversationMemberStatus status, bool deleted = false)
    {
        auto row = ConversationMembersCompanion::insert(conversation + QLatin1Char('_') + user, user, conversation, status);
        if (deleted)
            row.deletedAt = std::optional<Timestamp>(Timestamp::now());
        test::runSync(world.session.database->upsert(row));
    }
    // Member rows do not change the conversation row; a system message about them does.
    void touch(const QString &conversation)
    {
        // Moving the clock first makes the written time differ from the previous one, also when
        // touch() is called several times in a test, so each call is a real change of the row.
        world.clock.advance(std::chrono::minutes(1));
        world.setConversationUpdatedAt(conversation, world.clock.nowUtc());
    }
    // A text message sent on 9 March 2026 at 10:00, by Ann unless told otherwise, with a text that
    // follows from its id: "q1" gives "text of q1". It is not stored yet; callers adjust fields
    // such as burnAt or deletedAt and then pass it to the world.
    Seeded message(const QString &id, const QString &conversation, const QString &sender = kAnn)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = conversation;
        seeded.senderId = sender;
        seeded.createdAt = localTime(2026, 3, 9, 10, 0);
        seeded.text = QStringLiteral("text of ") + id;
        return seeded;
    }
    // One string per toast in row order, as "title: message", so a single list comparison checks
    // the number, the kind and the wording of the toasts together.
    QStringList toastTexts() const
    {
        QStringList texts;
        for (int row = 0; row < toasts.rowCount(); ++row)
            texts.append(toasts.titleAt(row) + QStringLiteral(": ") + toasts.messageAt(row));
        return texts;
    }

    // Members are built in this order and destroyed in reverse, so the world with its database is
    // there before the toast host and the repository double and goes after them. The constructor
    // body relies on all three.
    test::ScreenWorld world;
    ToastHost toasts;
    std::shared_ptr<test::PaneConversationRepository> conversations;
};

TEST(ConversationMessagesStateTest, TextFormsNameEveryFieldAndNeverTheMessageText)
{
    ConversationMessagesState state;
    state.conversationId = QStringLiteral("c1");
    EXPECT_TRUE(state.toString().startsWith(QStringLiteral("ConversationMessagesState(conversationId: c1, title: ")));
    EXPECT_TRUE(state.toString().contains(QStringLiteral("inputMode: MessagesInputMode.none")));
    // The printed event names its text field but must not carry the content, as such strings may
    // end up in logs. The search for "secret" would catch even a shortened text.
    const QString event = toString(ConversationMessagesEvent(e::sendMessage{QStringLiteral("secret words"), {UserMention{kAnn, 0, 4}}}));
    EXPECT_TRUE(event.startsWith(QStringLiteral("ConversationMessagesEvent.sendMessage(text: ")));
    EXPECT_FALSE(event.contains(QStringLiteral("secret")));
    EXPECT_TRUE(toString(ConversationMessagesEvent(e::loadConversation{QStringLiteral("c1")}))
                    .startsWith(QStringLiteral("ConversationMessagesEvent.loadConversation(conversationId: c1")));
    // copyWith: a field not given keeps its value, a nullable one can be set to none.
    state.quotedMessageId = QStringLiteral("q");
    state.burnDuration = BurnDuration::oneHour;
    // The empty optional is written out in the braces and so counts as given: the quote "q"
    // becomes none. burnDuration is not mentioned and stays at one hour.
    const auto next = state.copyWith({.quotedMessageId = std::optional<QString>()});
    EXPECT_EQ(next.quotedMessageId, std::nullopt);
    EXPECT_EQ(next.burnDuration, BurnDuration::oneHour);
}

// Each row sets up membership, opens the conversation and compares the derived header, menu and
// composer. The rows together give the rule: a member may leave, an admin may also delete, and a
// sole admin may delete but not leave. Someone removed or gone keeps clearing and group info, and
// gets no composer.
TEST_F(ConversationPaneTest, HeaderOptionsAndComposerFollowTheUsersPlaceInTheConversation)
{
    struct Case {
        const char *what;
        std::function<void()> setUp;
        QString conversation;
        QString title;
        QList<Option> options;
        bool isAdmin;
        MessagesInputMode mode;
    };
    // The one-to-one row expects isAdmin to be true with no admin set up: there, both sides have
    // the rights that a group keeps for its admins.
    const QList<Option> direct{Option::clearConversation, Option::deleteConversation, Option::userInfo};
    const std::vector<Case> cases{
        {"one-to-one", [] {}, kDirect, QStringLiteral("Ann Lee"), direct, true, MessagesInputMode::normal},
        {"member",
         [] {},
         kGroup,
         QStringLiteral("Team"),
         {Option::clearConversation, Option::groupInfo, Option::leaveGroup},
         false,
         MessagesInputMode::normal},
        {"only admin",
         [this] { setMember(kGroup, kMe, ConversationMemberStatus::admin); },
         kGroup,
         QStringLiteral("Team"),
         {Option::clearConversation, Option::groupInfo, Option::deleteGroup},
         true,
         MessagesInputMode::normal},
        {"admin beside another admin",
         [this] {
             setMember(kGroup, kMe, ConversationMemberStatus::admin);
             setMember(kGroup, kBob, ConversationMemberStatus::admin);
         },
         kGroup,
         QStringLiteral("Team"),
         {Option::clearConversation, Option::groupInfo, Option::leaveGroup, Option::deleteGroup},
         true,
         MessagesInputMode::normal},
        {"removed",
         [this] { setMember(kGroup, kMe, ConversationMemberStatus::removedByAdmin); },
         kGroup,
         QStringLiteral("Team"),
         {Option::clearConversation, Option::groupInfo},
         false,
         MessagesInputMode::none},
        {"left admin",
         [this] { setMember(kGroup, kMe, ConversationMemberStatus::admin, true); },
         kGroup,
         QStringLiteral("Team"),
         {Option::clearConversation, Option::groupInfo},
         false,
         MessagesInputMode::none},
        {"untitled group",
         [this] {
             // A group stored without a title shows the placeholder "<unknown>"; its menu is that
             // of any ordinary member.
             world.addConversation(QStringLiteral("g-none"), ConversationType::group, std::nullopt, {kMe, kAnn},
                                   localTime(2026, 3, 1, 8, 0));
         },
         QStringLiteral("g-none"),
         QStringLiteral("<unknown>"),
         {Option::clearConversation, Option::groupInfo, Option::leaveGroup},
         false,
         MessagesInputMode::normal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one database, so both members go back to plain membership before each
        // setup. Without this the admin rows would leak: Bob would still be an admin in the
        // "removed" row, for example.
        setMember(kGroup, kMe, ConversationMemberStatus::chatMember);
        setMember(kGroup, kBob, ConversationMemberStatus::chatMember);
        c.setUp();
        auto model = open(c.conversation);
        // Title and options are awaited together because the model begins with an empty state. A
        // wrong derivation therefore shows up as a timeout here, and the checks below then look at
        // the remaining fields.
        waitFor([&] { return model->state().title == c.title && model->state().conversationOptions == c.options; });
        EXPECT_EQ(model->state().isAdmin, c.isAdmin);
        EXPECT_EQ(model->state().inputMode, c.mode);
        EXPECT_EQ(model->state().type, c.conversation.startsWith(u'g') ? ConversationType::group : ConversationType::oneToOne);
        // The other user is set for the one-to-one alone. Both groups expect none, even "g-none",
        // which has just one member besides the user.
        EXPECT_EQ(model->state().otherUserId, c.conversation == kDirect ? std::optional<QString>(kAnn) : std::nullopt);
    }
}

// Changes are made in the database behind an open view model, and the test waits for them to
// arrive by themselves. No event is sent to the model, so this covers what it observes rather than
// what it is told.
TEST_F(ConversationPaneTest, ANewNameOrRemovalReachesTheOpenConversationAndDeletionIsReportedPerChange)
{
    int deletions = 0;
    auto direct = open(kDirect, &deletions);
    waitFor([&] { return direct->state().title == QStringLiteral("Ann Lee"); });
    // The user row changes and the conversation row does not, so the new title and picture can
    // arrive only if the model follows the other user's row as well.
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE user SET first_name = 'Anna', profile_picture = 'pic-1' WHERE id = ?"), kAnn)));
    waitFor([&] { return direct->state().title == QStringLiteral("Anna Lee"); });
    EXPECT_EQ(direct->state().profilePicture, QStringLiteral("pic-1"));

    world.deleteConversation(kDirect);
    // The deletion callback is not a one-time signal. It runs once when the conversation is
    // deleted and again when the deleted row changes, so whoever handles it must cope with
    // repeated calls.
    waitFor([&] { return deletions == 1; });
    touch(kDirect);
    waitFor([&] { return deletions == 2; });

    auto group = openReady(kGroup);
    setMember(kGroup, kMe, ConversationMemberStatus::removedByAdmin);
    // The removal alone leaves the conversation row as it was. The touch makes the open model
    // derive again, and that derivation reads the new member status.
    touch(kGroup);
    waitFor([&] { return group->state().inputMode == MessagesInputMode::none; });
    EXPECT_FALSE(group->state().isAdmin);
    EXPECT_EQ(group->state().conversationOptions, (QList<Option>{Option::clearConversation, Option::groupInfo}));
}

// A derivation rebuilds the state from the database, but attachments, burn duration, channel and
// quote exist only in the view and have to be carried over. The recorder is carried over too, as
// long as the user may still write.
TEST_F(ConversationPaneTest, DerivationsKeepWhatTheUserPreparedAndAShownRecorder)
{
    world.addMessage(message(QStringLiteral("m1"), kGroup));
    auto model = openReady(kGroup);
    model->add(e::addAttachments{{file(QStringLiteral("a.pdf"))}});
    model->add(e::setBurnDuration{BurnDuration::fiveSeconds});
    model->add(e::updateChannel{MessageChannel::tolvicOn});
    model->add(e::setQuotedMessage{QStringLiteral("m1")});
    // The quoted message is checked in the database before it is taken, so it arrives later than
    // the settings made above. Waiting here makes sure it is in place before the conversation
    // changes.
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("m1"); });
    model->add(e::updateInputMode{MessagesInputMode::audioRecord});

    // An incoming message changes the conversation row: the whole state is derived again.
    QSignalSpy changes(model.get(), &ConversationMessagesViewModel::stateChanged);
    test::runSync(world.session.database->execute(Query(QStringLiteral("UPDATE conversation SET title = 'Team 2' WHERE id = ?"), kGroup)));
    waitFor([&] { return model->state().title == QStringLiteral("Team 2"); });
    EXPECT_EQ(model->state().inputMode, MessagesInputMode::audioRecord) << "the recording goes on";
    EXPECT_EQ(model->state().attachments, QList<FileAttachment>{file(QStringLiteral("a.pdf"))});
    EXPECT_EQ(model->state().burnDuration, BurnDuration::fiveSeconds);
    EXPECT_EQ(model->state().channel, MessageChannel::tolvicOn);
    EXPECT_EQ(model->state().quotedMessageId, QStringLiteral("m1"));

    // Once the user is out of the group, even a shown recorder goes.
    setMember(kGroup, kMe, ConversationMemberStatus::left);
    touch(kGroup);
    waitFor([&] { return model->state().inputMode == MessagesInputMode::none; });
}

// Covers a race between two writers of the state: a slow derivation that read the old membership,
// and the direct change made when the user leaves. The later change must win, even though the
// derivation finishes after it.
TEST_F(ConversationPaneTest, ADerivationOvertakenByTheLeavePatchIsDropped)
{
    auto model = openReady(kGroup);
    // A derivation starts its reads while the user is still a member...
    conversations->adminGate.close();
    touch(kGroup);
    // One caller waiting at the gate proves that the derivation is already under way. Leaving
    // before that point would test the plain order and not the overtaking.
    waitFor([&] { return conversations->adminGate.waiting() == 1; });
    // ...the user leaves meanwhile...
    ConversationPaneController pane;
    pane.setViewModel(model.get());
    // With false the user leaves without clearing first, so the expected call list below holds
    // just the removal of the user from the group.
    pane.leaveGroup(false);
    waitFor([&] { return model->state().inputMode == MessagesInputMode::none; });
    EXPECT_EQ(conversations->calls, QStringList{QStringLiteral("removeGroupParticipants g-team me")});
    // ...and the stale result of the reads does not bring the composer back.
    conversations->adminGate.open();
    // Nothing visible should happen, so there is no condition to wait for. The drain gives the
    // released derivation time to finish and, if it were not dropped, to restore the composer.
    test::drainEvents(20);
    EXPECT_EQ(model->state().inputMode, MessagesInputMode::none);
    EXPECT_EQ(model->state().conversationOptions, (QList<Option>{Option::clearConversation, Option::groupInfo}));
}

// One send goes out as one text message plus one message per attachment, here 1 + 3 = 4, all
// carrying the same quote and settings. Afterwards the text's quote and the tray are gone, while
// burn duration, channel and geofence remain set.
TEST_F(ConversationPaneTest, ASendHandsOverTextAndAttachmentsWithTheSettingsAndClearsOnlyWhatWasSent)
{
    world.addMessage(message(QStringLiteral("q1"), kDirect));
    auto model = openReady(kDirect);
    const PayloadGeofence fence{52.5, 13.4, 100, QStringLiteral("Office"), QStringLiteral("Main St")};
    model->add(e::setBurnDuration{BurnDuration::tenSeconds});
    model->add(e::updateChannel{MessageChannel::tolvicOn});
    model->add(e::updateGeofence{fence});
    // The second attachment has a full local path as its name, which must be cut down to "b.png"
    // before it reaches the repository. Its path field has to stay whole, since the file is read
    // from there.
    model->add(e::addAttachments{{file(QStringLiteral("a.pdf")),
                                  FileAttachment{QStringLiteral("/home/me/private/b.png"), QStringLiteral("/home/me/private/b.png"),
                                                 std::nullopt, FileAttachmentType::image},
                                  file(QStringLiteral("c.txt"))}});
    model->add(e::setQuotedMessage{QStringLiteral("q1")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("q1"); });

    QSignalSpy finished(model.get(), &ConversationMessagesViewModel::sendMessageFinished);
    // The mention counts from the untrimmed text: in "  hi @Ann  " the @ is at index 5 and "@Ann"
    // is 4 long. Were the leading spaces trimmed on the way out, the name would begin at 3 and the
    // mention would point at the wrong characters.
    model->add(e::sendMessage{QStringLiteral("  hi @Ann  "), {UserMention{kAnn, 5, 4}}});
    waitFor([&] { return finished.count() == 1; });
    // A reference to the recorder's own list, not a copy, so the size check after the blank send
    // further down sees anything added since.
    const auto &sent = world.messages->sent;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].kind, QStringLiteral("text"));
    EXPECT_EQ(sent[0].text->text, QStringLiteral("  hi @Ann  ")) << "sent as typed";
    EXPECT_EQ(sent[0].text->mentions, (QList<UserMention>{UserMention{kAnn, 5, 4}}));
    EXPECT_EQ(sent[2].attachment->filename, QStringLiteral("b.png")) << "peers get the base name, never the local path";
    EXPECT_EQ(sent[2].attachment->path, QStringLiteral("/home/me/private/b.png"));
    for (const auto &one : sent) {
        EXPECT_EQ(one.conversationId, kDirect);
        EXPECT_EQ(one.quote, QStringLiteral("q1"));
        EXPECT_EQ(one.burnDuration, BurnDuration::tenSeconds);
        EXPECT_EQ(one.channel, MessageChannel::tolvicOn);
        EXPECT_EQ(one.geofence, fence);
    }
    // The signal's argument tells the composer whether its text went out and the draft may be
    // cleared.
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_TRUE(model->state().attachments.isEmpty());
    EXPECT_EQ(model->state().quotedMessageId, std::nullopt);
    EXPECT_FALSE(model->state().isSending);
    // The settings of the view stay for the next message.
    EXPECT_EQ(model->state().burnDuration, BurnDuration::tenSeconds);
    EXPECT_EQ(model->state().channel, MessageChannel::tolvicOn);
    EXPECT_EQ(model->state().geofence, fence);
    EXPECT_EQ(toasts.rowCount(), 0);

    // Only spaces and nothing pending: nothing goes out.
    model->add(e::sendMessage{QStringLiteral("   "), {}});
    // The signal comes even when there was nothing to send, so a caller waiting for it is not left
    // hanging; its false value says that no text was sent.
    waitFor([&] { return finished.count() == 2; });
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_FALSE(finished.last().first().toBool());
}

// The send is held at the gate so that events can arrive in the middle of it. They are refused
// outright and not queued, which the second size check shows after the gate has opened.
TEST_F(ConversationPaneTest, ASecondSendWhileOneRunsIsNotTakenAndTheTrayIsEmptyMeanwhile)
{
    auto model = openReady(kDirect);
    model->add(e::addAttachments{{file(QStringLiteral("a.pdf"))}});
    world.messages->sendGate.close();
    model->add(e::sendMessage{QStringLiteral("one"), {}});
    // Text and attachment stand at the gate at the same time, so the parts of one send are started
    // together and do not wait for each other.
    waitFor([&] { return world.messages->sendGate.waiting() == 2; });
    EXPECT_TRUE(model->state().isSending);
    EXPECT_TRUE(model->state().attachments.isEmpty()) << "the attachments left the tray as the send started";
    // The same text again, a GIF and a new attachment: all three come while the busy flag is set.
    // The late file must not enter the tray, which the running send may still need for bringing
    // back what failed.
    model->add(e::sendMessage{QStringLiteral("one"), {}});
    model->add(e::sendGiphy{GiphyPayload{QStringLiteral("gif1")}});
    model->add(e::addAttachments{{file(QStringLiteral("late.pdf"))}});
    test::drainEvents(10);
    EXPECT_EQ(world.messages->sent.size(), 2u);
    EXPECT_TRUE(model->state().attachments.isEmpty());
    world.messages->sendGate.open();
    waitFor([&] { return !model->state().isSending; });
    EXPECT_EQ(world.messages->sent.size(), 2u);
}

// The parts of a send fail separately. Of the text and three files, just "b.pdf" fails: it returns
// to the tray, the quote stays for the retry, and one toast speaks for the whole send.
TEST_F(ConversationPaneTest, AFailedSendBringsBackOnlyTheFailedAttachmentsKeepsTheQuoteAndTheDraftAndSaysSo)
{
    world.addMessage(message(QStringLiteral("q1"), kDirect));
    auto model = openReady(kDirect);
    model->add(e::addAttachments{{file(QStringLiteral("a.pdf")), file(QStringLiteral("b.pdf")), file(QStringLiteral("c.pdf"))}});
    model->add(e::setQuotedMessage{QStringLiteral("q1")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("q1"); });
    // The hook is asked for each message with its recorded data; returning true makes that one
    // fail and lets the others through.
    world.messages->failSend = [](const test::RecordingMessageRepository::Sent &sent) {
        return sent.attachment && sent.attachment->filename == QStringLiteral("b.pdf");
    };
    QSignalSpy finished(model.get(), &ConversationMessagesViewModel::sendMessageFinished);
    model->add(e::sendMessage{QStringLiteral("hello"), {}});
    waitFor([&] { return finished.count() == 1; });
    EXPECT_TRUE(finished.first().first().toBool()) << "the text went out: the composer lets its draft go";
    EXPECT_EQ(model->state().attachments, QList<FileAttachment>{file(QStringLiteral("b.pdf"))});
    EXPECT_EQ(model->state().quotedMessageId, QStringLiteral("q1"));
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Failed to send message.")});

    // A retry sends only what failed.
    world.messages->failSend = {};
    world.messages->sent.clear();
    // A send without text is valid while the tray holds something. The single message proves that
    // the text and the two files that went out before are not sent twice.
    model->add(e::sendMessage{std::nullopt, {}});
    waitFor([&] { return finished.count() == 2; });
    ASSERT_EQ(world.messages->sent.size(), 1u);
    EXPECT_EQ(world.messages->sent[0].attachment->filename, QStringLiteral("b.pdf"));
    EXPECT_TRUE(model->state().attachments.isEmpty());

    // A text that could not be stored stays in the composer.
    world.messages->failSend = [](const test::RecordingMessageRepository::Sent &sent) { return sent.text.has_value(); };
    // This time the text itself fails, so the signal carries false and the composer keeps the
    // draft. The attachments have no say in that value, as the first send showed by reporting true
    // despite a failed file.
    model->add(e::sendMessage{QStringLiteral("again"), {}});
    waitFor([&] { return finished.count() == 3; });
    EXPECT_FALSE(finished.last().first().toBool());
}

TEST_F(ConversationPaneTest, VoiceRecordingsGifsAndTheTrayLimit)
{
    auto model = openReady(kDirect);
    QList<FileAttachment> files;
    for (int i = 0; i < 10; ++i)
        files.append(file(QStringLiteral("f%1.pdf").arg(i)));
    model->add(e::addAttachments{files});
    // The tray takes eight: of f0 to f9, the first eight stay in order and f8 and f9 are dropped
    // without rejecting the whole batch.
    EXPECT_EQ(model->state().attachments, files.mid(0, 8));
    model->add(e::removeAttachment{files[1]});
    model->add(e::removeAttachment{files[2]});
    model->add(e::removeAttachment{files[9]}) /* not pending: nothing */;
    EXPECT_EQ(model->state().attachments.size(), 6);
    // Two places are free after removing f1 and f2 (8 - 2 = 6). Adding f1, f2 and f9 fills them in
    // the given order at positions 6 and 7, and f9 finds no room.
    model->add(e::addAttachments{{files[1], files[2], files[9]}});
    EXPECT_EQ(model->state().attachments.size(), 8);
    EXPECT_EQ(model->state().attachments.mid(6), (QList<FileAttachment>{files[1], files[2]}));

    model->add(e::updateInputMode{MessagesInputMode::audioRecord});
    // The recording goes out at once as an attachment of type audio, named after the last part of
    // its path, "voice-1.m4a". It does not pass through the tray, so a full tray does not block
    // it, and the composer returns to normal afterwards.
    model->sendAudioRecordingFile(QStringLiteral("/tmp/records/voice-1.m4a"));
    waitFor([&] { return model->state().inputMode == MessagesInputMode::normal; });
    ASSERT_EQ(world.messages->sent.size(), 1u);
    EXPECT_EQ(*world.messages->sent[0].attachment,
              (FileAttachment{QStringLiteral("voice-1.m4a"), QStringLiteral("/tmp/records/voice-1.m4a"), std::nullopt,
                              FileAttachmentType::audio}));
    EXPECT_EQ(model->state().attachments.size(), 8) << "a recording leaves the tray alone";

    model->add(e::sendGiphy{GiphyPayload{QStringLiteral("gif-1")}});
    waitFor([&] { return world.messages->sent.size() == 2 && !model->state().isSending; });
    EXPECT_EQ(world.messages->sent[1].giphy, GiphyPayload{QStringLiteral("gif-1")});

    // The composer's submit: a blank text records when nothing is pending and sends the tray otherwise.
    model->submitComposer(QVariant(), {});
    // The voice message and the GIF make two, the eight files in the tray bring the total to ten.
    // No text message is among them, as the submitted text was empty.
    waitFor([&] { return world.messages->sent.size() == 10; });
    // The tenth message is recorded while the send may still be finishing. The drain lets it end;
    // otherwise the next submit could be refused as a second send.
    test::drainEvents(5);
    EXPECT_TRUE(model->state().attachments.isEmpty());
    // The same call as above now finds an empty tray and so switches to the recorder: submit
    // decides by what is pending, not by an argument.
    model->submitComposer(QVariant(), {});
    EXPECT_EQ(model->state().inputMode, MessagesInputMode::audioRecord);
}

// Follows three recordings and one user file through failure, success and refusal. When the pane
// closes, recordings that were never sent are deleted from the temporary directory, while a sent
// one and a file under a name of the user's own remain.
TEST_F(ConversationPaneTest, ARecordingThatWasNotSentLeavesTheTemporaryDirectoryWhenThePaneCloses)
{
    // Recordings as the recorder names them; the fake repository leaves a sent one where it is
    // (the real one moves it into the attachment storage).
    const auto recording = [] {
        // A UUID without braces plus ".m4a" directly in the temporary directory is the naming
        // scheme of a recording. "my-voice-note.m4a" lies in the same place with the same ending
        // and differs just in its name, which is what keeps it from being deleted.
        const QString path =
            QDir::tempPath() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".m4a");
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("m4a");
        return path;
    };
    const QString failed = recording();
    const QString sent = recording();
    const QString refused = recording();
    const QString userFile = QDir::tempPath() + QStringLiteral("/my-voice-note.m4a");
    QFile(userFile).open(QIODevice::WriteOnly);

    auto model = openReady(kDirect);
    model->add(e::updateInputMode{MessagesInputMode::audioRecord});
    world.messages->failSend = [&](const test::RecordingMessageRepository::Sent &s) {
        return s.attachment && s.attachment->path == failed;
    };
    model->sendAudioRecordingFile(failed);
    // The toast is the sign that the failed attempt is over. The busy flag alone would not be
    // enough, since it is also false before the send starts.
    waitFor([&] { return !model->state().isSending && toastTexts().size() == 1; });
    EXPECT_TRUE(QFile::exists(failed)) << "kept while the recorder shows it (its Cancel removes it)";
    model->sendAudioRecordingFile(sent);
    // Two, because the recorder also lists the attempt that failed. The same count leads to three
    // at the end: the failed, the sent and the user's file, but not the refused one.
    waitFor([&] { return world.messages->sent.size() == 2 && !model->state().isSending; });
    // Refused at once: a send is running.
    model->add(e::updateInputMode{MessagesInputMode::audioRecord});
    // The gate keeps the user file's send running, so the next recording meets the busy flag and
    // is turned away. Although it never reached the repository, it still has to be remembered for
    // the cleanup on close.
    world.messages->sendGate.close();
    model->sendAudioRecordingFile(userFile);
    waitFor([&] { return world.messages->sendGate.waiting() == 1; });
    model->sendAudioRecordingFile(refused);
    world.messages->sendGate.open();
    waitFor([&] { return !model->state().isSending; });
    EXPECT_EQ(world.messages->sent.size(), 3u);

    // Closing is the moment of cleanup; until then a failed recording must stay, so that the user
    // can try again from the recorder.
    model->close();
    EXPECT_FALSE(QFile::exists(failed));
    EXPECT_FALSE(QFile::exists(refused));
    EXPECT_TRUE(QFile::exists(sent)) << "a sent recording is the repository's";
    EXPECT_TRUE(QFile::exists(userFile)) << "only files of ours are removed";
    // The remaining two files belong to the test from here on and are removed by hand, as they lie
    // in the shared temporary directory.
    QFile::remove(sent);
    QFile::remove(userFile);
}

// Text with an attachment, a GIF and a recording are three separate ways to send, and each has to
// check the membership itself. The busy flag must stay false as well, or the view would appear to
// be sending forever.
TEST_F(ConversationPaneTest, NothingIsSentOnceTheUserLeftTheGroup)
{
    setMember(kGroup, kMe, ConversationMemberStatus::left);
    auto model = open(kGroup);
    waitFor([&] { return model->state().title == QStringLiteral("Team"); });
    model->add(e::addAttachments{{file(QStringLiteral("a.pdf"))}});
    model->add(e::sendMessage{QStringLiteral("hi"), {}});
    model->add(e::sendGiphy{GiphyPayload{QStringLiteral("g")}});
    model->add(e::sendAudioRecording{file(QStringLiteral("v.m4a"))});
    test::drainEvents(10);
    EXPECT_TRUE(world.messages->sent.empty());
    EXPECT_FALSE(model->state().isSending);
}

// A quote is accepted after a look at the stored message. It is refused if that message is
// deleted, burnt, in another conversation or not there at all, and a chosen quote is dropped again
// when its message is deleted later.
TEST_F(ConversationPaneTest, OnlyAQuotableMessageOfThisConversationIsQuotedAndTheLatestChoiceWins)
{
    world.addMessage(message(QStringLiteral("a"), kDirect));
    world.addMessage(message(QStringLiteral("b"), kDirect));
    Seeded gone = message(QStringLiteral("gone"), kDirect);
    gone.deletedAt = localTime(2026, 3, 9, 11, 0);
    world.addMessage(gone);
    Seeded burnt = message(QStringLiteral("burnt"), kDirect);
    burnt.burnDuration = 5000;
    // One second before the present time of the test clock, so the message has already burnt when
    // it is chosen.
    burnt.burnAt = world.clock.nowUtc().addSecs(-1);
    world.addMessage(burnt);
    world.addMessage(message(QStringLiteral("elsewhere"), kOther, kBob));

    auto model = openReady(kDirect);
    for (const QString &id : {QStringLiteral("gone"), QStringLiteral("burnt"), QStringLiteral("elsewhere"), QStringLiteral("missing")}) {
        // Each round begins with a valid quote. That shows that a refused choice clears the
        // earlier one; without it, a refusal and a request that was simply ignored would look the
        // same.
        model->add(e::setQuotedMessage{QStringLiteral("a")});
        waitFor([&] { return model->state().quotedMessageId == QStringLiteral("a"); });
        model->add(e::setQuotedMessage{id});
        waitFor([&] { return model->state().quotedMessageId == std::nullopt; });
    }
    model->add(e::setQuotedMessage{QStringLiteral("a")});
    // Both checks run at once, and the answer for "a" may come last. The drain after the wait
    // gives such a late answer the chance to overwrite "b", which it must not do.
    model->add(e::setQuotedMessage{QStringLiteral("b")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("b"); });
    test::drainEvents(10);
    EXPECT_EQ(model->state().quotedMessageId, QStringLiteral("b"));

    // Deleted while selected: the quote goes by itself.
    world.setMessageColumn(QStringLiteral("b"), QStringLiteral("deleted_at"), Timestamp::now().toSql());
    waitFor([&] { return model->state().quotedMessageId == std::nullopt; });
}

TEST_F(ConversationPaneTest, AQuoteThatBurnsBeforeTheSendGoesOutWithoutQuote)
{
    Seeded timed = message(QStringLiteral("timed"), kDirect);
    timed.burnDuration = 5000;
    // Burns 5 seconds from now, and the clock is moved by 6 before the send. The quote was valid
    // when chosen but no longer is, so the text goes out without it instead of failing or pointing
    // at a burnt message.
    timed.burnAt = world.clock.nowUtc().addSecs(5);
    world.addMessage(timed);
    auto model = openReady(kDirect);
    model->add(e::setQuotedMessage{QStringLiteral("timed")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("timed"); });
    world.clock.advance(std::chrono::seconds(6));
    model->add(e::sendMessage{QStringLiteral("late"), {}});
    waitFor([&] { return !world.messages->sent.empty() && !model->state().isSending; });
    EXPECT_EQ(world.messages->sent[0].quote, std::nullopt);
    EXPECT_EQ(model->state().quotedMessageId, std::nullopt);
}

// The send works with the quote it started with. When it finishes it may clear that quote but not
// a newer one: "a" goes out with the message, "b" is still selected afterwards.
TEST_F(ConversationPaneTest, AQuoteChosenWhileASendRunsStaysForTheNextMessage)
{
    world.addMessage(message(QStringLiteral("a"), kDirect));
    world.addMessage(message(QStringLiteral("b"), kDirect));
    auto model = openReady(kDirect);
    model->add(e::setQuotedMessage{QStringLiteral("a")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("a"); });
    world.messages->sendGate.close();
    model->add(e::sendMessage{QStringLiteral("first"), {}});
    waitFor([&] { return world.messages->sendGate.waiting() == 1; });
    model->add(e::setQuotedMessage{QStringLiteral("b")});
    waitFor([&] { return model->state().quotedMessageId == QStringLiteral("b"); });
    world.messages->sendGate.open();
    waitFor([&] { return !model->state().isSending; });
    EXPECT_EQ(world.messages->sent[0].quote, QStringLiteral("a"));
    EXPECT_EQ(model->state().quotedMessageId, QStringLiteral("b"));
}

// Each row runs one menu action on a group and compares the repository calls, the toast and
// whether the conversation is still selected on the conversations screen. The selection goes away
// only after a successful deletion; clearing and leaving keep the conversation open.
TEST_F(ConversationPaneTest, PaneOptionsCallTheRepositoryAndSayWhatHappened)
{
    struct Case {
        const char *what;
        // Names of the repository operations that are to fail in this row. A failing call is still
        // recorded, so the expected calls include it.
        QStringList failing;
        std::function<void(ConversationPaneController &)> act;
        QStringList calls;
        QStringList toasts;
        bool unselected;
    };
    const std::vector<Case> cases{
        {"clear for me",
         {},
         [](auto &pane) { pane.clearConversation(false); },
         {QStringLiteral("clearConversationMine g-team")},
         {QStringLiteral("Success: Conversation cleared for you.")},
         false},
        {"clear for everyone",
         {},
         [](auto &pane) { pane.clearConversation(true); },
         {QStringLiteral("clearConversationAll g-team")},
         {QStringLiteral("Success: Conversation cleared for everyone.")},
         false},
        {"clear fails",
         {QStringLiteral("clearConversationAll")},
         [](auto &pane) { pane.clearConversation(true); },
         {QStringLiteral("clearConversationAll g-team")},
         {QStringLiteral("Error: Failed to clear conversation.")},
         false},
        {"delete group",
         {},
         [](auto &pane) { pane.deleteGroup(); },
         {QStringLiteral("deleteGroup g-team")},
         {QStringLiteral("Success: Group deleted.")},
         true},
        {"delete group fails",
         {QStringLiteral("deleteGroup")},
         [](auto &pane) { pane.deleteGroup(); },
         {QStringLiteral("deleteGroup g-team")},
         {QStringLiteral("Error: Failed to delete group.")},
         false},
        {"delete conversation",
         {},
         [](auto &pane) { pane.deleteConversation(); },
         {QStringLiteral("deleteConversation g-team")},
         {QStringLiteral("Success: Conversation deleted.")},
         true},
        {"leave, clearing first",
         {},
         [](auto &pane) { pane.leaveGroup(true); },
         {QStringLiteral("clearConversationMine g-team"), QStringLiteral("removeGroupParticipants g-team me")},
         {QStringLiteral("Success: You left the group.")},
         false},
        {"leave when the clear fails",
         {QStringLiteral("clearConversationMine")},
         [](auto &pane) { pane.leaveGroup(true); },
         {QStringLiteral("clearConversationMine g-team")},
         {QStringLiteral("Error: Failed to leave group.")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The pane reaches the conversations screen through the registry, so a fresh one with the
        // group selected is registered for each row and removed at the end of it.
        auto screen = std::make_shared<ConversationsViewModel>(kGroup);
        ServiceRegistry::instance().put<ConversationsViewModel>(screen);
        // Toasts outlive a row, while the wait below expects exactly one. Dismissal goes by id,
        // always taking the first row until none is left.
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
        conversations->calls.clear();
        conversations->failing = c.failing;
        // Every row needs a group the user can still write in, also after the row in which the
        // user leaves. That works because the double records the removal and leaves the member row
        // in the database as it was.
        auto model = openReady(kGroup);
        const auto optionsBefore = model->state().conversationOptions;
        ConversationPaneController pane;
        pane.setViewModel(model.get());
        c.act(pane);
        waitFor([&] { return toasts.rowCount() == 1; });
        EXPECT_EQ(conversations->calls, c.calls);
        EXPECT_EQ(toastTexts(), c.toasts);
        EXPECT_EQ(screen->state().selectedConversationId.has_value(), !c.unselected);
        // The composer disappears in the one row where leaving succeeds. In the last row the clear
        // fails first, so the removal is never attempted, as its single recorded call shows, and
        // the user remains a member.
        const bool left = QString::fromLatin1(c.what) == QStringLiteral("leave, clearing first");
        EXPECT_EQ(model->state().inputMode, left ? MessagesInputMode::none : MessagesInputMode::normal);
        if (!left)
            EXPECT_EQ(model->state().conversationOptions, optionsBefore);
        ServiceRegistry::instance().remove<ConversationsViewModel>();
    }
}

// What the pane allows depends on the view model set last: the same controller is moved from the
// one-to-one to the group, and its answers must change with it.
TEST_F(ConversationPaneTest, PaneStateUserInfoAndClearForEveryone)
{
    auto direct = openReady(kDirect);
    auto group = openReady(kGroup);
    ConversationPaneController pane;
    pane.setViewModel(direct.get());
    EXPECT_TRUE(pane.canClearForEveryone());
    EXPECT_TRUE(pane.canShowUserInfo());
    pane.dragEntered();
    EXPECT_TRUE(pane.isDragActive());
    // Resets the highlight by hand. Otherwise the check after the next drag would see the value
    // left from the first one and not the refusal during recording.
    pane._setDragActive(false);
    direct->add(e::updateInputMode{MessagesInputMode::audioRecord});
    pane.dragEntered();
    EXPECT_FALSE(pane.isDragActive()) << "no drop highlight while recording";

    pane.setViewModel(group.get());
    EXPECT_FALSE(pane.canClearForEveryone()) << "a member who is no admin clears only for themself";
    EXPECT_FALSE(pane.canShowUserInfo());
    // A single toast in the end: the one-to-one, where user info is available, raised none, and
    // the group's refusal is told to the user.
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Unable to load user info.")});
}

// ---- the quote views ----

class QuotedMessageTest : public ConversationPaneTest {
protected:
    // Sets the properties first and then calls componentComplete(), the order in which the QML
    // engine treats a declared object. Loading can then start with the id, the conversation and
    // the verification flag all known.
    std::unique_ptr<QuotedMessageViewModel> quote(const QString &id, bool verified = false, const QString &conversation = kDirect)
    {
        auto model = std::make_unique<QuotedMessageViewModel>();
        model->setQuotedMessageId(id);
        model->setConversationId(conversation);
        model->setFaceVerified(verified);
        model->componentComplete();
        return model;
    }
    static bool settled(QuotedMessageViewModel &model, bool shown) { return model.hasMessage() == shown; }
};

// The preview must never show a text its reader may not see yet. A locked message asks for face
// recognition, an unopened burning one from someone else hides its text even from a verified
// reader, and a message of another conversation does not appear at all.
TEST_F(QuotedMessageTest, ShowsSenderAndPreviewOnlyWhereTheReaderMayReadIt)
{
    world.addUser(QStringLiteral("gone-user"), QStringLiteral("X"), QStringLiteral("Y"));
    Seeded plain = message(QStringLiteral("plain"), kDirect);
    // Markup in a message is ordinary text: the preview is expected to give back the tags
    // unchanged and leaves it to the view to display them as plain characters.
    plain.text = QStringLiteral("<b>hello</b> there");
    Seeded locked = message(QStringLiteral("locked"), kDirect);
    locked.channel = MessageChannel::tolvicOn;
    locked.text = QStringLiteral("SECRET");
    Seeded unopened = message(QStringLiteral("unopened"), kDirect);
    // A burn duration without a burnAt marks a message that has not been opened. Ann's is replaced
    // by a placeholder, while the user's own below shows its text, since its author knows it
    // anyway.
    unopened.burnDuration = 0;
    unopened.text = QStringLiteral("SECRET");
    Seeded mineUnopened = message(QStringLiteral("mine"), kDirect, kMe);
    mineUnopened.burnDuration = 5000;
    mineUnopened.text = QStringLiteral("my own");
    // No user row exists for "nobody", so the name falls back to "Unknown", while the preview
    // still works.
    Seeded stranger = message(QStringLiteral("stranger"), kDirect, QStringLiteral("nobody"));
    Seeded gif = message(QStringLiteral("gif"), kDirect);
    gif.type = MessageType::giphy;
    world.addMessages({plain, locked, unopened, mineUnopened, stranger, gif, message(QStringLiteral("elsewhere"), kOther, kBob)});

    struct Case {
        QString id;
        bool verified;
        bool shown;
        QString sender;
        QString preview;
    };
    const std::vector<Case> cases{
        {QStringLiteral("plain"), false, true, QStringLiteral("Ann Lee"), QStringLiteral("<b>hello</b> there")},
        {QStringLiteral("locked"), false, true, QStringLiteral("Ann Lee"), QStringLiteral("Face recognition required")},
        {QStringLiteral("locked"), true, true, QStringLiteral("Ann Lee"), QStringLiteral("SECRET")},
        {QStringLiteral("unopened"), true, true, QStringLiteral("Ann Lee"), QStringLiteral("Burn After Reading Message")},
        {QStringLiteral("mine"), false, true, QStringLiteral("Mia Meyer"), QStringLiteral("my own")},
        {QStringLiteral("stranger"), false, true, QStringLiteral("Unknown"), QStringLiteral("text of stranger")},
        {QStringLiteral("gif"), false, true, QStringLiteral("Ann Lee"), QStringLiteral("GIF")},
        {QStringLiteral("elsewhere"), true, false, QString(), QString()},
        {QStringLiteral("missing"), true, false, QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.toStdString() + (c.verified ? " verified" : ""));
        auto model = quote(c.id, c.verified);
        if (c.shown) {
            waitFor([&] { return model->hasMessage(); });
            EXPECT_EQ(model->senderName(), c.sender);
            EXPECT_EQ(model->previewText(), c.preview);
        } else {
            // For a message that must not be shown there is no event to wait for, so the loop runs
            // for a while and the quote has to be empty still.
            test::drainEvents(20);
            EXPECT_FALSE(model->hasMessage());
        }
    }

    // Verification turns the placeholder into the text.
    auto locked2 = quote(QStringLiteral("locked"));
    waitFor([&] { return locked2->previewText() == QStringLiteral("Face recognition required"); });
    // The property changes on a finished view, without a second componentComplete(), and the
    // preview has to follow it.
    locked2->setFaceVerified(true);
    waitFor([&] { return locked2->previewText() == QStringLiteral("SECRET"); });
}

TEST_F(QuotedMessageTest, GoesWhenTheMessageIsDeletedAndAtTheMomentItBurns)
{
    Seeded timed = message(QStringLiteral("timed"), kDirect);
    timed.burnDuration = 10000;
    timed.burnAt = world.clock.nowUtc().addSecs(10);
    world.addMessages({timed, message(QStringLiteral("plain"), kDirect)});
    auto burning = quote(QStringLiteral("timed"));
    auto plain = quote(QStringLiteral("plain"));
    waitFor([&] { return burning->hasMessage() && plain->hasMessage(); });
    // Tests both sides of the limit: at 9 of 10 seconds the quote is still there, at exactly 10 it
    // goes. Nothing in the database changes in between, so the view must watch the clock by
    // itself.
    world.clock.advance(std::chrono::seconds(9));
    test::drainEvents(5);
    EXPECT_TRUE(burning->hasMessage());
    world.clock.advance(std::chrono::seconds(1));
    waitFor([&] { return !burning->hasMessage(); });

    world.setMessageColumn(QStringLiteral("plain"), QStringLiteral("deleted_at"), Timestamp::now().toSql());
    waitFor([&] { return !plain->hasMessage(); });
}

// ---- message and user information ----

TEST(MessageInfoRules, RecipientsAreGroupedNamedAndSummedUp)
{
    auto recipient = [](const QString &user, const QString &device, MessageRecipientStatus status) {
        MessageRecipient row;
        row.id = user + device;
        row.userId = user;
        row.deviceId = device;
        row.status = status;
        return row;
    };
    auto user = [](const QString &id, const QString &first, const QString &last) {
        User row;
        row.id = id;
        row.firstName = first;
        row.lastName = last;
        return row;
    };
    auto device = [](const QString &id, std::optional<QString> name) {
        UserDevice row;
        row.id = id;
        row.name = std::move(name);
        return row;
    };
    using S = MessageRecipientStatus;
    // Rows come per device and are gathered per user: six rows give four entries. "ghost" has no
    // user row and "blank" has just spaces for a name, so both are called "Unknown User".
    const auto list = MessageInfoViewModel::buildRecipients(
        {recipient(QStringLiteral("zed"), QStringLiteral("z1"), S::read), recipient(QStringLiteral("zed"), QStringLiteral("z2"), S::failed),
         recipient(QStringLiteral("amy"), QStringLiteral("a1"), S::idle), recipient(QStringLiteral("amy"), QStringLiteral("a2"), S::idle),
         recipient(QStringLiteral("ghost"), QStringLiteral("g1"), S::delivered),
         recipient(QStringLiteral("blank"), QStringLiteral("b1"), S::failed)},
        {user(QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("Ray")),
         user(QStringLiteral("amy"), QStringLiteral("amy"), QStringLiteral("")),
         user(QStringLiteral("blank"), QStringLiteral(" "), QStringLiteral(" "))},
        {device(QStringLiteral("z1"), QStringLiteral("Work laptop")), device(QStringLiteral("z2"), QStringLiteral("  ")),
         device(QStringLiteral("a1"), QStringLiteral("phone")), device(QStringLiteral("a2"), QStringLiteral("Desk"))});
    ASSERT_EQ(list.size(), 4);
    // Code unit order: upper case first.
    EXPECT_EQ(list[0].name, QStringLiteral("Unknown User"));
    // The order is by code unit, U before Z before a, so "amy" comes last although it would be
    // first in a dictionary.
    EXPECT_EQ(list[1].name, QStringLiteral("Unknown User"));
    EXPECT_EQ(list[2].name, QStringLiteral("Zed Ray"));
    // One device read the message and the other failed; the user counts as having read it, since
    // one device is enough. The checks on _aggregateStatus add that delivered outweighs failed,
    // and failed outweighs idle.
    EXPECT_EQ(list[2].status, S::read);
    // A device name of spaces alone falls back to the device id, here "z2". Devices are sorted by
    // this label, which is why "Desk" comes before "phone" below although its row came second.
    EXPECT_EQ(list[2].devices,
              (QList<MessageRecipientDeviceStatus>{{QStringLiteral("Work laptop"), S::read}, {QStringLiteral("z2"), S::failed}}));
    EXPECT_EQ(list[3].name, QStringLiteral("amy"));
    EXPECT_EQ(list[3].status, S::idle);
    EXPECT_EQ(list[3].devices,
              (QList<MessageRecipientDeviceStatus>{{QStringLiteral("Desk"), S::idle}, {QStringLiteral("phone"), S::idle}}));
    EXPECT_EQ(MessageInfoViewModel::statusText(S::idle), QStringLiteral("Pending"));
    EXPECT_EQ(MessageInfoViewModel::_aggregateStatus({{QString(), S::failed}, {QString(), S::delivered}}), S::delivered);

    // A removed device that never had the message is no pending recipient; one that had it
    // delivered, read or failed before it went is listed with that. A user left with none is
    // not listed.
    auto removed = [&](const QString &id) {
        UserDevice row = device(id, id);
        row.deletedAt = Timestamp::now();
        return row;
    };
    // Zed has three removed devices: "old1" was still idle and drops out, "old2" (read) and "old3"
    // (failed) stay. "new" is idle too but not removed, so it is listed as pending. Amy's one
    // device is removed and idle, which leaves her without an entry.
    const auto moved = MessageInfoViewModel::buildRecipients(
        {recipient(QStringLiteral("zed"), QStringLiteral("old1"), S::idle),
         recipient(QStringLiteral("zed"), QStringLiteral("old2"), S::read),
         recipient(QStringLiteral("zed"), QStringLiteral("old3"), S::failed),
         recipient(QStringLiteral("zed"), QStringLiteral("new"), S::idle),
         recipient(QStringLiteral("amy"), QStringLiteral("gone"), S::idle)},
        {user(QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("Ray")), user(QStringLiteral("amy"), QStringLiteral("Amy"), {})},
        {removed(QStringLiteral("old1")), removed(QStringLiteral("old2")), removed(QStringLiteral("old3")),
         device(QStringLiteral("new"), QStringLiteral("new")), removed(QStringLiteral("gone"))});
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0].name, QStringLiteral("Zed Ray"));
    EXPECT_EQ(moved[0].status, S::read);
    EXPECT_EQ(moved[0].devices,
              (QList<MessageRecipientDeviceStatus>{
                  {QStringLiteral("new"), S::idle}, {QStringLiteral("old2"), S::read}, {QStringLiteral("old3"), S::failed}}));
    EXPECT_EQ(MessageInfoViewModel::_aggregateStatus({{QString(), S::failed}, {QString(), S::idle}}), S::failed);
}

// The information is read from the recipient rows and stays connected to them: a status written
// later changes the open view without a reload.
TEST_F(ConversationPaneTest, MessageInfoFollowsDeliveryAndReadingLive)
{
    Seeded mine = message(QStringLiteral("mine"), kGroup, kMe);
    mine.recipients = {{kAnn, MessageRecipientStatus::idle}, {kBob, MessageRecipientStatus::delivered}};
    world.addMessages({mine, message(QStringLiteral("alone"), kGroup, kMe)});
    MessageInfoViewModel info;
    info.setMessageId(QStringLiteral("mine"));
    info.componentComplete();
    waitFor([&] { return info.state().recipients.size() == 2; });
    EXPECT_EQ(info.state().recipients[0].name, QStringLiteral("Ann Lee"));
    // Ann comes before Bob by name, so index 0 is hers for the rest of the test.
    EXPECT_EQ(info.state().recipients[0].status, MessageRecipientStatus::idle);
    EXPECT_EQ(info.state().recipients[0].devices[0].label, QStringLiteral("ann-device"));
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE message_recipient SET status = ? WHERE message_id = 'mine' AND user_id = ?"),
              code(MessageRecipientStatus::read), kAnn)));
    waitFor([&] { return info.state().recipients[0].status == MessageRecipientStatus::read; });
    // The same data in the form the QML side reads, a list of maps, with the status already turned
    // into its display text.
    const QVariantMap entry = info.recipientEntries().first().toMap();
    EXPECT_EQ(entry.value(QStringLiteral("statusText")).toString(), QStringLiteral("Read"));

    MessageInfoViewModel empty;
    empty.setMessageId(QStringLiteral("alone"));
    empty.componentComplete();
    // A message without recipient rows gives an empty list, with nothing to wait for; the drain
    // lets the loading finish before the check.
    test::drainEvents(20);
    EXPECT_TRUE(empty.state().recipients.isEmpty());
}

// Follows one user row through its life: loading until it is read, then shown, then changed, and
// finally deleted, when an error text replaces the user.
TEST_F(ConversationPaneTest, UserInfoFollowsTheRowUntilItGoes)
{
    UserInfoOverlayCubit info;
    info.setOtherUserId(kAnn);
    // True even before componentComplete() has started the reading, so the view shows its loading
    // state from the first moment instead of an empty user.
    EXPECT_TRUE(info.isLoading());
    info.componentComplete();
    waitFor([&] { return info.hasUser(); });
    EXPECT_EQ(info.fullName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(info.email(), QStringLiteral("ann@local.test"));
    EXPECT_FALSE(info.hasProfilePicture());
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE user SET last_name = 'Long', profile_picture = 'p2' WHERE id = ?"), kAnn)));
    waitFor([&] { return info.fullName() == QStringLiteral("Ann Long"); });
    EXPECT_EQ(info.profilePicture(), QStringLiteral("p2"));
    test::runSync(world.session.database->execute(Query(QStringLiteral("DELETE FROM user WHERE id = ?"), kAnn)));
    waitFor([&] { return info.errorText() == QStringLiteral("User not found."); });
    EXPECT_FALSE(info.hasUser());
    // A missing user is a finished result, not an endless wait: the error is shown and loading is
    // over.
    EXPECT_FALSE(info.isLoading());
}

// The first frames of videos, each made once the test lets it go: a thumbnail is being made for
// as long as the test needs.
class HeldVideoFrames final : public VideoFrameReader {
public:
    explicit HeldVideoFrames(std::function<void()> wait)
        : m_wait(std::move(wait))
    {
    }
    // Blocks the calling thread until the test opens the gate and then returns a plain red picture
    // for whatever path it is given. The video file in the test can therefore hold arbitrary
    // bytes.
    QImage firstFrame(const QString &, int) override
    {
        m_wait();
        QImage frame(64, 48, QImage::Format_RGB32);
        frame.fill(Qt::red);
        return frame;
    }

private:
    std::function<void()> m_wait;
};

// A picked video or picture whose thumbnail is still being made when the pane's intake goes, or the
// pane closes: the thumbnail is removed and nothing reaches the pane.
TEST_F(ConversationPaneTest, TheThumbnailOfABatchThatEndsAfterItsIntakeWentIsRemoved)
{
    QTemporaryDir files;
    const QString clip = files.filePath(QStringLiteral("clip.mp4"));
    {
        QFile file(clip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a video's bytes");
    }
    const QString photo = files.filePath(QStringLiteral("photo.png"));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(photo));
    // The thumbnails are written to the temporary directory: this test's own, to see what stays.
    QTemporaryDir temp;
    // A local object restores the variable and the registry in its destructor, because a failing
    // ASSERT leaves the test early. It reads the old value while being built, before the new one
    // is set, and being declared after the directory it is destroyed before it.
    struct Restore {
        QByteArray previous = qgetenv("TMPDIR");
        ~Restore()
        {
            qputenv("TMPDIR", previous);
            ServiceRegistry::instance().remove<VideoFrameReader>();
        }
    } restore;
    // Qt takes its temporary path from this variable on Unix, so thumbnails end up in a directory
    // that is otherwise empty and any file left there is noticed.
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    const auto thumbnails = [&] { return QDir(temp.path()).entryList(QDir::Files); };
    test::LogCapture log;

    struct Kind {
        const char *name;
        _AttachmentOption option;
        QString path;
    };
    struct Case {
        const char *name;
        bool intakeGoes;
        bool paneCloses;
    };
    // Two kinds of file times three endings give six runs. The run in which both stay proves that
    // a thumbnail really is made here, without which an empty directory in the others would say
    // nothing.
    for (const Kind &kind : {Kind{"a video", _AttachmentOption::video, clip}, Kind{"a picture", _AttachmentOption::image, photo}}) {
        for (const Case &c :
             {Case{"both stay", false, false}, Case{"the intake goes", true, false}, Case{"the pane closes", false, true}}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            // The thumbnail is made on a pool thread, held until the gate opens: a video's in its
            // frame reader; a picture's behind every thread of the pool, each held at the gate.
            test::ThreadGate made;
            auto model = openReady(kDirect);
            auto intake = std::make_unique<AttachmentIntakeController>();
            intake->setViewModel(model.get());
            const QString picked = kind.path;
            // Stands in for the file dialog and returns the picked path right away. The path is
            // captured by value because the controller stores this function and calls it later, in
            // chooseFiles().
            intake->setFileChooser([picked](_AttachmentOption) -> QCoro::Task<QStringList> {
                QStringList chosen{picked};
                co_return chosen;
            });
            // How many threads must stand at the gate before the test goes on: one for a video,
            // the whole pool for a picture.
            int held = 1;
            if (kind.option == _AttachmentOption::video) {
                ServiceRegistry::instance().put<VideoFrameReader>(std::make_shared<HeldVideoFrames>(made.waiter()));
            } else {
                QThreadPool *pool = QThreadPool::globalInstance();
                held = pool->maxThreadCount();
                // A picture has no frame reader to hold it up, so every pool thread is occupied
                // instead. The thumbnail job then waits in the queue until the gate opens, which
                // is equally "still being made".
                for (int i = 0; i < held; ++i)
                    pool->start(made.waiter());
                ASSERT_TRUE(test::processEventsUntil([&] { return made.waiting() == held; })) << "the pool is held";
            }
            intake->chooseFiles(int(kind.option));
            // Both conditions are needed. For a picture the gate count is already reached before
            // chooseFiles(), so the running batch is what shows that the intake has begun.
            ASSERT_TRUE(test::processEventsUntil([&] { return made.waiting() == held && intake->runningBatches() == 1; }))
                << "the thumbnail is being made";
            if (c.intakeGoes)
                intake.reset();
            if (c.paneCloses)
                model->close();
            // The intake or the pane is already gone at this point, so the thumbnail is completed
            // with nobody left to take it. Opening the gate earlier would let the batch finish in
            // the normal way.
            made.open();
            if (intake)
                waitFor([&] { return intake->runningBatches() == 0; });
            else
                waitFor([&] { return log.contains(QStringLiteral("Error while picking attachments stopped")); });
            if (!c.intakeGoes && !c.paneCloses) {
                ASSERT_EQ(model->attachmentCount(), 1);
                // The attachment in the tray must point at the one file in the temporary
                // directory; more files would mean that a thumbnail was made twice or left over.
                const std::optional<QString> thumbnail = model->state().attachments.front().thumbPath;
                ASSERT_TRUE(thumbnail);
                EXPECT_EQ(thumbnails(), QStringList{QFileInfo(*thumbnail).fileName()});
                // Removed by hand, so that the next run again begins with an empty directory.
                QFile::remove(*thumbnail);
            } else {
                EXPECT_EQ(model->attachmentCount(), 0);
                EXPECT_EQ(thumbnails(), QStringList());
            }
            // The registered reader waits on this run's gate, which ends with the loop body, so it
            // must not stay in the registry for the next run.
            ServiceRegistry::instance().remove<VideoFrameReader>();
        }
    }
}

// Starting a call goes through a function in the registry, which lets the test see whom the view
// hands over without a real call. A one-to-one passes the mode, the conversation, the other user
// and the title; a group passes nothing on.
TEST_F(ConversationPaneTest, CallButtonsHandTheOtherUserOverAndGroupsCallNobody)
{
    auto &registry = ServiceRegistry::instance();
    struct Handed {
        CallMode mode;
        CallTarget target;
    };
    std::vector<Handed> handed;
    registry.put<CallStarter>(std::make_shared<CallStarter>(CallStarter{[&handed](CallMode mode, CallTarget target) -> QCoro::Task<> {
        handed.push_back(Handed{mode, target});
        co_return;
    }}));
    auto direct = openReady(kDirect);
    test::runSync(direct->startCall(CallMode::video));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].mode, CallMode::video);
    EXPECT_EQ(handed[0].target.conversationId, kDirect);
    EXPECT_EQ(handed[0].target.otherUserId, kAnn);
    EXPECT_EQ(handed[0].target.title, QStringLiteral("Ann Lee"));
    auto group = openReady(kGroup);
    test::runSync(group->startCall(CallMode::audio));
    // Still the one entry from the video call: the group's attempt ended before it reached the
    // starter.
    EXPECT_EQ(handed.size(), 1u) << "no calls in a group";

    // Through the calls' own start: Ann has no active device, which is said and nothing rings.
    registry.put<CallStarter>(std::make_shared<CallStarter>(CallStarter{&startCall}));
    // Runs the actual start function on the same open conversation. Its failure has to reach the
    // user as a single toast, since the call button itself reports nothing.
    test::runSync(direct->startCall(CallMode::audio));
    EXPECT_EQ(toastTexts().size(), 1);
    EXPECT_TRUE(toastTexts().value(0).endsWith(QStringLiteral("Unable to start call: no active recipient device.")))
        << qPrintable(toastTexts().join(u'\n'));
    // The registry is shared by the whole process, so the starter is taken out again and later
    // tests do not find it.
    registry.remove<CallStarter>();
}

} // namespace
} // namespace tolvic
