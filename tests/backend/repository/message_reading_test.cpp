/*
 * Exercises what happens to a message after it is stored: the status its sender sees, reading,
 * burning, deleting, and clearing a conversation. The first group of tests writes rows straight
 * into one device's database and then asks the repository, so a change made by plain SQL has to
 * show up in live watches and sweeps. The second group runs two engines against a local server,
 * where a message from one is injected, received, and then read or opened by the other. Clocks are
 * set by hand, which lets burn and delete times be compared for equality.
 */
#include "engine_fixture.h"

#include "backend/repository/messages/message_cleanup.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::MessageWorld;
using test::runSync;
using test::TestEngine;

// Only the status is filled in, so the mapping has to decide from the statuses and the queued flag
// alone.
MessageRecipient recipient(MessageRecipientStatus status)
{
    MessageRecipient row;
    row.status = status;
    return row;
}

// The mapping ranks read above delivered and delivered above failed, while idle rows count for
// nothing beside a failed one. The queued flag matters only in the middle: idle plus failed gives
// failed when nothing waits and loading when something does, but a delivered row gives sent either
// way.
TEST(SentStatus, TheBestRecipientStatusWins)
{
    using S = MessageRecipientStatus;
    struct Case {
        std::vector<S> statuses;
        SentMessageStatus expected;
        // Rows of the message still wait in the outgoing queues.
        bool queued = false;
    };
    // The first five cases leave queued at its default of false. A message with no recipient rows
    // at all is loading, the same as one whose rows are all idle.
    const Case cases[] = {
        {{}, SentMessageStatus::loading},
        {{S::idle, S::idle}, SentMessageStatus::loading},
        {{S::idle, S::failed}, SentMessageStatus::failed},
        {{S::failed, S::delivered}, SentMessageStatus::sent},
        {{S::delivered, S::read, S::failed}, SentMessageStatus::read},
        // Not failed while something of it may still go out.
        {{S::idle, S::failed}, SentMessageStatus::loading, true},
        {{S::failed, S::delivered}, SentMessageStatus::sent, true},
    };
    for (const Case &c : cases) {
        std::vector<MessageRecipient> rows;
        for (S status : c.statuses)
            rows.push_back(recipient(status));
        // The expectation compares the whole enum value, so a case that lands one rank too high or
        // too low fails as well.
        EXPECT_EQ(MessageRepositoryImpl::_mapRecipientsToSentStatus(rows, c.queued), c.expected);
    }
}

// Messages of one device's database: reads, the sent status, burning and the sweeps.
class MessageReadingTest : public ::testing::Test {
protected:
    // Two conversations with the same members exist so that a sweep or a clear limited to c1 can
    // be seen to leave c2 alone. The clock is fixed before the repository is built on it, and no
    // test here moves it, so a time the repository writes equals the clock's current time exactly.
    void SetUp() override
    {
        world.addUser(QStringLiteral("bo"), {QStringLiteral("b1")});
        world.addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {MessageWorld::kMe, QStringLiteral("bo")});
        world.addConversation(QStringLiteral("c2"), ConversationType::oneToOne, {MessageWorld::kMe, QStringLiteral("bo")});
        world.clock.setNow(QDateTime(QDate(2026, 4, 1), QTime(8, 0), Qt::UTC));
        repository = std::make_shared<MessageRepositoryImpl>(world.session, world.clock);
    }

    // The burn argument has three meanings in these tests: no value for a message that does not
    // burn, 0 for one that may be read once, and a positive number for a delay in milliseconds.
    // The sending device follows from the sender: my own device for me, b1 for anyone else.
    void addMessage(const QString &id, const QString &sender, std::optional<std::int64_t> burn,
                    const QString &conversation = QStringLiteral("c1"))
    {
        MessagesCompanion row =
            MessagesCompanion::insert(id, sender, sender == MessageWorld::kMe ? MessageWorld::kMyDevice : QStringLiteral("b1"),
                                      conversation, false, MessageChannel::tolvicOff, MessageType::text);
        // The burn duration is not among the arguments of insert, so it is set on the row
        // afterwards, including when it has no value.
        row.burnDuration = burn;
        runSync(world.session.database->insert(row));
    }
    // The row's own id is the message id joined to the device id, for example m1b1, so one message
    // can have a row for each device but not two for the same device.
    void addRecipient(const QString &messageId, const QString &userId, const QString &deviceId, MessageRecipientStatus status)
    {
        runSync(
            world.session.database->insert(MessageRecipientsCompanion::insert(messageId + deviceId, messageId, userId, deviceId, status)));
    }
    // Just the status is set on the change, and the condition names both message and device, so
    // the rows of the message's other devices keep their status. Tests call this while a watch is
    // running to make it look again.
    void setStatus(const QString &messageId, const QString &deviceId, MessageRecipientStatus status)
    {
        MessageRecipientsCompanion change;
        change.status = status;
        runSync(world.session.database->update(change, Query(QStringLiteral("message_id = ? AND device_id = ?"), messageId, deviceId)));
    }
    // Reads the row again on every call, so a test sees the state after its last step. An unknown
    // id gives an empty optional, and callers that use the arrow on the result must therefore have
    // added the message first.
    std::optional<Message> message(const QString &id) { return runSync(repository->getMessageById(id).getSingleOrNull()); }

    // Declared before the repository, so it is destroyed after the fixture lets go of the
    // repository that was built on its session and clock.
    MessageWorld world;
    std::shared_ptr<MessageRepositoryImpl> repository;
};

TEST_F(MessageReadingTest, TheSentStatusFollowsTheRecipientRowsWithoutRepeats)
{
    addMessage(QStringLiteral("m1"), MessageWorld::kMe, std::nullopt);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b1"), MessageRecipientStatus::idle);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b2"), MessageRecipientStatus::idle);
    // Declared before the watch, so the list outlives the callback that holds a reference to it.
    std::vector<SentMessageStatus> seen;
    LiveQuery watch = repository->watchSentMessageStatus(QStringLiteral("m1"), [&](SentMessageStatus status) { seen.push_back(status); });
    // Waits for the first value before touching a row; a change made earlier could be folded into
    // the first answer, and loading would never be seen.
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 1; }));
    setStatus(QStringLiteral("m1"), QStringLiteral("b1"), MessageRecipientStatus::delivered);
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 2; }));
    // A second delivered row gives the same status again: not repeated.
    setStatus(QStringLiteral("m1"), QStringLiteral("b2"), MessageRecipientStatus::delivered);
    // No wait stands between the two changes to b2, because the first should report nothing. A
    // size of 3 would also be reached by a repeated sent, so it is the comparison of the full list
    // below that proves there was no repeat.
    setStatus(QStringLiteral("m1"), QStringLiteral("b2"), MessageRecipientStatus::read);
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<SentMessageStatus>{SentMessageStatus::loading, SentMessageStatus::sent, SentMessageStatus::read}));
    // One device that read the message is enough: b2 is read here while b1 is still only
    // delivered.
    EXPECT_TRUE(runSync(repository->isMessageRead(QStringLiteral("m1"))));
    // A received message has no recipient rows of its own here... a message without rows is unread.
    addMessage(QStringLiteral("m2"), QStringLiteral("bo"), std::nullopt);
    EXPECT_FALSE(runSync(repository->isMessageRead(QStringLiteral("m2"))));
    // Both the sent m1 and the received m2 belong to c1, so the conversation lists two messages.
    EXPECT_EQ(runSync(repository->getMessagesForConversation(QStringLiteral("c1")).get()).size(), 2u);
}

// One device refused my message while a row of it still waits for another: the message is still
// being sent, not failed; once nothing of it waits any more, it is failed.
TEST_F(MessageReadingTest, AMessageIsFailedOnlyOnceNothingOfItWaitsToGoOut)
{
    addMessage(QStringLiteral("m1"), MessageWorld::kMe, std::nullopt);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b1"), MessageRecipientStatus::failed);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b2"), MessageRecipientStatus::idle);
    // The queue row is for b2, the device whose recipient row is still idle. It is the only thing
    // that keeps the status at loading, since idle plus failed alone would give failed.
    MessageToEncryptsCompanion queued = MessageToEncryptsCompanion::insert(QStringLiteral("q1"), QStringLiteral("m1"), QStringLiteral("c1"),
                                                                           QStringLiteral("{}"), true, QStringLiteral("b2"), true, false);
    runSync(world.session.database->insert(queued));
    std::vector<SentMessageStatus> seen;
    LiveQuery watch = repository->watchSentMessageStatus(QStringLiteral("m1"), [&](SentMessageStatus status) { seen.push_back(status); });
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.back(), SentMessageStatus::loading);
    // No recipient row changes here, so the watch has to follow the outgoing queue too; if it
    // listened to recipient rows alone, the second value would never come.
    runSync(world.session.database->execute(Query(QStringLiteral("DELETE FROM message_to_encrypt WHERE id = 'q1'"))));
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), SentMessageStatus::failed);
}

// A file of my message that the upload gave up on never reaches anyone: the message shows as
// failed although the devices acknowledged the message itself; a received file whose download
// failed says nothing about my own message.
TEST_F(MessageReadingTest, AnUploadThatFailedForGoodMakesTheMessageFailedWhateverTheRecipientsSaid)
{
    addMessage(QStringLiteral("m1"), MessageWorld::kMe, std::nullopt);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b1"), MessageRecipientStatus::delivered);
    // Both files hang on the same message m1 and differ in direction and in the two statuses. The
    // attachment id is kept distinct because the update further down picks its row by it.
    const auto addFile = [this](const QString &attachmentId, bool isUpload, AttachmentMessageStatus upload,
                                AttachmentMessageStatus download) {
        runSync(world.session.database->insert(AttachmentMessagesCompanion::insert(
            QStringLiteral("m1"), attachmentId + QStringLiteral(".pdf"), QStringLiteral("k"), QStringLiteral("k"),
            QStringLiteral("application/pdf"), attachmentId, QString(), false, isUpload, upload, download)));
    };
    addFile(QStringLiteral("received"), false, AttachmentMessageStatus::none, AttachmentMessageStatus::failed);
    addFile(QStringLiteral("sent"), true, AttachmentMessageStatus::none, AttachmentMessageStatus::none);
    std::vector<SentMessageStatus> seen;
    LiveQuery watch = repository->watchSentMessageStatus(QStringLiteral("m1"), [&](SentMessageStatus status) { seen.push_back(status); });
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.back(), SentMessageStatus::sent) << "an upload under way or a received file's failed download change nothing";

    // Only the upload status is set, so the file stays marked as an upload and its download status
    // is untouched.
    AttachmentMessagesCompanion failed;
    failed.uploadStatus = AttachmentMessageStatus::failed;
    runSync(world.session.database->update(failed, Query(QStringLiteral("attachment_id = ?"), QStringLiteral("sent"))));
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), SentMessageStatus::failed);
    // Read by the other side later: still failed, the file never arrived.
    setStatus(QStringLiteral("m1"), QStringLiteral("b1"), MessageRecipientStatus::read);
    addRecipient(QStringLiteral("m1"), QStringLiteral("bo"), QStringLiteral("b2"), MessageRecipientStatus::read);
    // The first watch cannot be used to check this step: it has already reported failed and does
    // not repeat a value, so there would be nothing to wait for. A fresh watch has to give a first
    // value, which shows what the rows now add up to.
    std::vector<SentMessageStatus> later;
    LiveQuery again = repository->watchSentMessageStatus(QStringLiteral("m1"), [&](SentMessageStatus status) { later.push_back(status); });
    ASSERT_TRUE(test::processEventsUntil([&] { return !later.empty(); }));
    EXPECT_EQ(later.front(), SentMessageStatus::failed);
    // The first watch went from sent to failed and stopped there; the rows turning read never
    // showed up as a status of their own.
    EXPECT_EQ(seen, (std::vector<SentMessageStatus>{SentMessageStatus::sent, SentMessageStatus::failed}));
}

TEST_F(MessageReadingTest, BurningChangesUndeletedRowsOnlyAndDeletingQueuesOneCommand)
{
    addMessage(QStringLiteral("gone"), QStringLiteral("bo"), 0);
    addMessage(QStringLiteral("mine"), MessageWorld::kMe, std::nullopt);
    // The deletion mark is written directly, which leaves the queue empty; the single queued
    // command counted later can then only come from deleting the other message.
    runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE message SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = 'gone'"))));
    // The result tells whether a row was changed. A deleted message and an unknown id both give
    // false, without an error.
    EXPECT_FALSE(runSync(repository->burnMessage(QStringLiteral("gone"))));
    EXPECT_FALSE(runSync(repository->burnMessage(QStringLiteral("unknown"))));
    EXPECT_TRUE(message(QStringLiteral("gone"))->timedOutAt == std::nullopt);
    // Burning on request does not depend on a burn duration: this message has none and is still
    // marked as timed out at the clock's time.
    EXPECT_TRUE(runSync(repository->burnMessage(QStringLiteral("mine"))));
    EXPECT_EQ(message(QStringLiteral("mine"))->timedOutAt, Timestamp::fromDateTime(world.clock.nowUtc()));

    // The second call must find the message already deleted and queue nothing, otherwise the other
    // side would get the same command twice.
    runSync(repository->deleteMessage(QStringLiteral("mine")));
    runSync(repository->deleteMessage(QStringLiteral("mine")));
    EXPECT_EQ(message(QStringLiteral("mine"))->deletedAt, Timestamp::fromDateTime(world.clock.nowUtc()));
    // No recipient rows were added for this message, so the receiving device b1 has to be found
    // through the conversation's members and not through earlier deliveries.
    const auto queued = world.rows(QStringLiteral("SELECT plaintext, receiver_device_id FROM message_to_encrypt"));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().toText(QStringLiteral("receiver_device_id")), QStringLiteral("b1"));
    // The queue holds the payload as JSON text. It is parsed back so that the command's type and
    // target id are compared rather than the exact wording of the JSON.
    const auto command = PayloadMessage::fromJsonText(queued.front().toText(QStringLiteral("plaintext"))).payloads.front().command;
    EXPECT_EQ(command, (CommandPayload{CommandType::deleteMessage, QStringLiteral("mine")}));
}

TEST_F(MessageReadingTest, TheSweepBurnsReadOnceMessagesOpenedHereOrReadElsewhere)
{
    // Each message in this test has a burn duration of 0, so what sets them apart is the evidence
    // of reading: a burn time, a recipient's read row, or a receipt already sent.
    addMessage(QStringLiteral("opened"), QStringLiteral("bo"), 0);
    runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE message SET burn_at = '2026-01-01T00:00:00.000Z' WHERE id = 'opened'"))));
    // For my own message the evidence is that the other user read it; neither a burn time nor a
    // sent receipt is set.
    addMessage(QStringLiteral("mine-read"), MessageWorld::kMe, 0);
    addRecipient(QStringLiteral("mine-read"), QStringLiteral("bo"), QStringLiteral("b1"), MessageRecipientStatus::read);
    addMessage(QStringLiteral("receipt-sent"), QStringLiteral("bo"), 0);
    runSync(world.session.database->execute(Query(QStringLiteral("UPDATE message SET sent_read_receipt = 1 WHERE id = 'receipt-sent'"))));
    addMessage(QStringLiteral("read-by-me-only"), QStringLiteral("bo"), 0);
    addRecipient(QStringLiteral("read-by-me-only"), MessageWorld::kMe, QStringLiteral("my-phone"), MessageRecipientStatus::read);
    addMessage(QStringLiteral("unread"), QStringLiteral("bo"), 0);
    addMessage(QStringLiteral("other-conversation"), QStringLiteral("bo"), 0, QStringLiteral("c2"));
    runSync(
        world.session.database->execute(Query(QStringLiteral("UPDATE message SET sent_read_receipt = 1 WHERE id = 'other-conversation'"))));

    runSync(repository->burnOpenedReadOnceBarMessages(QStringLiteral("c1")));
    // Taken after the sweep, yet equal to the time the sweep used, because the clock stands still.
    const Timestamp now = Timestamp::fromDateTime(world.clock.nowUtc());
    EXPECT_EQ(message(QStringLiteral("opened"))->timedOutAt, now);
    EXPECT_EQ(message(QStringLiteral("mine-read"))->timedOutAt, now);
    // This message had no burn time before, so the sweep fills that in together with the time-out.
    EXPECT_EQ(message(QStringLiteral("mine-read"))->burnAt, now);
    EXPECT_EQ(message(QStringLiteral("receipt-sent"))->timedOutAt, now);
    EXPECT_FALSE(message(QStringLiteral("read-by-me-only"))->timedOutAt);
    EXPECT_FALSE(message(QStringLiteral("unread"))->timedOutAt);
    EXPECT_FALSE(message(QStringLiteral("other-conversation"))->timedOutAt);
    // At start-up the sweep covers every conversation.
    runSync(repository->burnOpenedReadOnceBarMessages());
    EXPECT_EQ(message(QStringLiteral("other-conversation"))->timedOutAt, now);
}

// Builds the same set of rows for both conversations, clears c1, and expects one row left per
// table. A count of 2 would mean a leftover from c1, and 0 would mean that the clear reached into
// c2.
TEST_F(MessageReadingTest, ClearingAConversationRemovesItsMessagesWithEveryRowAndQueueAndNothingElse)
{
    for (const char *conversation : {"c1", "c2"}) {
        const QString c = QString::fromLatin1(conversation);
        const QString id = QStringLiteral("m-") + c;
        addMessage(id, QStringLiteral("bo"), std::nullopt, c);
        addRecipient(id, MessageWorld::kMe, MessageWorld::kMyDevice, MessageRecipientStatus::delivered);
        std::function<void(SqlExecutor &)> rows = [id, c](SqlExecutor &ex) {
            // The mention refers to the text row by the number this insert returns and not by the
            // message id, so a clear has to reach mentions through the text rows.
            const std::int64_t text = ex.insert(TextMessagesCompanion::insert(id, QStringLiteral("t")));
            ex.insert(TextMessageMentionsCompanion::insert(text, QStringLiteral("me"), 0, 1));
            ex.insert(AttachmentMessagesCompanion::insert(id, QStringLiteral("f"), QStringLiteral("k"), QStringLiteral("k"),
                                                          QStringLiteral("x/y"), QStringLiteral("a"), QString(), true, false,
                                                          AttachmentMessageStatus::none, AttachmentMessageStatus::none));
            ex.insert(GiphyMessagesCompanion::insert(id, QStringLiteral("g")));
            ex.insert(MyLocationMessagesCompanion::insert(id, 1.0, 2.0));
            ex.insert(CallHistoryMessagesCompanion::insert(id, 1, false));
            ex.insert(SystemMessagesCompanion::insert(id, QString(), QString(), QString(), SystemMessageType::unknown));
            ex.insert(RequestMessagesCompanion::insert(id, RequestMessageType::requestToSave, id));
            // This row carries the conversation id but has no column filled with the bare message
            // id, so it has to be found by conversation.
            ex.insert(AttachmentBlobsCompanion::insert(id + QStringLiteral("-blob"), c, QStringLiteral("a"), QStringLiteral("b")));
            ex.insert(MessageToEncryptsCompanion::insert(id + QStringLiteral("-e"), id, c, QStringLiteral("p"), false, QStringLiteral("b1"),
                                                         false, false));
            ex.insert(MessageToSendsCompanion::insert(id + QStringLiteral("-s"), id, c, QStringLiteral("b1"), QStringLiteral("s"),
                                                      MessageKeyType::message, QStringLiteral("x"), QStringLiteral("p"), false, false));
            ex.execute(Query(
                QStringLiteral("INSERT INTO message_to_decrypt (id, conversation_id, message_id, sender_id, sender_device_id, session_id, "
                               "key_type, ciphertext, created_at) VALUES (?, ?, ?, 'bo', 'b1', 's', 1, 'x', '2026-01-01T00:00:00.000Z')"),
                id + QStringLiteral("-d"), c, id));
            ex.execute(
                Query(QStringLiteral("INSERT INTO read_receipts_to_send (id, message_id, conversation_id, sender_id, reader_user_id, "
                                     "reader_device_id, created_at) VALUES (?, ?, ?, 'bo', 'me', 'my-device', '2026-01-01T00:00:00.000Z')"),
                      id + QStringLiteral("-r"), id, c));
        };
        // The rows of one conversation go in within a single transaction, so a failed insert does
        // not leave half a set behind.
        runSync(world.session.database->transaction(rows));
    }
    // A save request stored in c2 for a message of c1 goes with c1.
    runSync(world.session.database->insert(
        RequestMessagesCompanion::insert(QStringLiteral("m-c2"), RequestMessageType::requestToSave, QStringLiteral("m-c1"))));

    // Three request rows exist at this point: m-c1 for itself, m-c2 for itself, and m-c2 for m-c1.
    // Two of them must go, one because of the message it belongs to and one because of the message
    // it refers to.
    runSync(deleteLocalMessagesForConversation(world.session.database, QStringLiteral("c1")));
    for (const char *table : {"message", "message_recipient", "text_message", "text_message_mention", "attachment_message", "giphy_message",
                              "my_location_message", "call_history_message", "system_message", "request_message", "attachment_blob",
                              "message_to_encrypt", "message_to_send", "message_to_decrypt", "read_receipts_to_send"}) {
        EXPECT_EQ(world.count(QString::fromLatin1(table)), 1) << table;
    }
    // A count of 1 alone would not show which row survived. It has to be the request of m-c2 that
    // refers to m-c2.
    EXPECT_EQ(world.rows(QStringLiteral("SELECT referenced_message_id FROM request_message"))
                  .front()
                  .toText(QStringLiteral("referenced_message_id")),
              QStringLiteral("m-c2"));
    // Clearing empties a conversation without removing it: both conversations stay, with two
    // members each, which makes four member rows.
    EXPECT_EQ(world.count(QStringLiteral("conversation")), 2);
    EXPECT_EQ(world.count(QStringLiteral("conversation_member")), 4);
    // Nothing left to clear: every statement deletes nothing.
    runSync(deleteLocalMessagesForConversation(world.session.database, QStringLiteral("c1")));
    EXPECT_EQ(world.count(QStringLiteral("message")), 1);
}

// Receipts and burning against the local server.
class MessageReceiptTest : public test::EngineFixture {
protected:
    // The base set-up has to run first, since the engines and the conversation are added through
    // it. Only the clock of me is set, because the burn times compared below are the ones this
    // engine writes.
    void SetUp() override
    {
        EngineFixture::SetUp();
        me = &addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
        bo = &addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
        publish();
        me->world->clock.setNow(QDateTime(QDate(2026, 4, 2), QTime(9, 0), Qt::UTC));
    }

    // Takes a message the whole way from bo's payload to a stored row on me and returns its id.
    // The check inside is an EXPECT because googletest's ASSERT macros cannot be used in a
    // function that returns a value.
    QString receiveFromBo(std::optional<std::int64_t> burn)
    {
        MessagePayload content;
        content.text = TextPayload{QStringLiteral("burns"), std::nullopt};
        PayloadMessage payload = envelope(*bo, content);
        payload.burnDuration = burn;
        const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), payload);
        EXPECT_EQ(receive(*me), 0);
        return id;
    }
    std::optional<Message> message(const QString &id) { return runSync(me->messages->getMessageById(id).getSingleOrNull()); }

    // Plain pointers to engines that addEngine handed out by reference; they are set anew for each
    // test and own nothing.
    TestEngine *me = nullptr;
    TestEngine *bo = nullptr;
};

TEST_F(MessageReceiptTest, ReadReceiptsGoOnceToTheSenderAndToTheReadersOwnUser)
{
    const QString id = receiveFromBo(std::nullopt);
    // Just the next read mutation fails. The receipt must then stay unmarked, because a mark set
    // before the server accepted it would keep a later call from trying again.
    server().failNext(QStringLiteral("MessageReadMutation"), 1, QStringLiteral("SERVER 500 --- busy"));
    EXPECT_THROW(runSync(me->messages->markAsRead(id)), GraphQLException);
    EXPECT_FALSE(message(id)->sentReadReceipt);
    // Drops the failed attempt from the log, so the count below covers only the two calls that
    // follow.
    server().clearRequestLog();
    runSync(me->messages->markAsRead(id));
    runSync(me->messages->markAsRead(id));
    // Two answers in total for two calls: the first call sends one mutation to the sender and one
    // to the reader's own user, and the second sends none. A repeat would bring the count to 4.
    EXPECT_EQ(answered(QStringLiteral("MessageReadMutation")), 2);
    EXPECT_TRUE(message(id)->sentReadReceipt);
    // bo learns of the read; so does this device, whose own row turns read.
    EXPECT_EQ(receive(*bo), 0);
    EXPECT_EQ(receive(*me), 0);
    const auto status =
        me->rows(Query(QStringLiteral("SELECT status FROM message_recipient WHERE message_id = ? AND device_id = 'my-device'"), id));
    EXPECT_EQ(status.front().toInt(QStringLiteral("status")), 0);
    // Reading a message without a burn duration does not time it out.
    EXPECT_FALSE(message(id)->timedOutAt);
}

TEST_F(MessageReceiptTest, OpeningBurnAndReadOnceMessagesFollowsTheOpenView)
{
    const Timestamp now = Timestamp::fromDateTime(me->world->clock.nowUtc());
    const QString timed = receiveFromBo(5000);
    runSync(me->messages->openBurnMessage(timed));
    // With the clock at 09:00:00 and a duration of 5000, the burn time is 09:00:05. Opening sets
    // that time and sends the receipt, but the time-out itself does not happen yet.
    EXPECT_EQ(message(timed)->burnAt, now.addMilliseconds(5000));
    EXPECT_TRUE(message(timed)->sentReadReceipt);
    EXPECT_FALSE(message(timed)->timedOutAt);

    // Opened while its conversation is shown: burnt only when the view closes.
    int view = 0;
    // The registry is reached through static calls, and the address of the local variable serves
    // as the owner's identity. It has to be unregistered before the test ends, or an entry would
    // be left under the address of a variable that no longer exists.
    ReadOnceBarMessageViewRegistry::registerOwner(QStringLiteral("c1"), &view);
    const QString shown = receiveFromBo(0);
    runSync(me->messages->openBurnMessage(shown));
    // A duration of 0 makes the burn time equal to the time of opening. That mark is what the
    // sweep goes by once the view has closed.
    EXPECT_EQ(message(shown)->burnAt, now);
    EXPECT_FALSE(message(shown)->timedOutAt);
    // The order matters: the view gives up the conversation first, and only then does the sweep
    // time the message out.
    ReadOnceBarMessageViewRegistry::unregisterOwner(&view);
    runSync(me->messages->burnOpenedReadOnceBarMessages(QStringLiteral("c1")));
    EXPECT_EQ(message(shown)->timedOutAt, now);

    // Opened with no view showing it: burnt at once.
    const QString once = receiveFromBo(0);
    // Nothing is registered for c1 any more, so opening does both steps in one go and no sweep is
    // needed.
    runSync(me->messages->openBurnMessage(once));
    EXPECT_EQ(message(once)->timedOutAt, now);
    EXPECT_TRUE(message(once)->sentReadReceipt);
}

} // namespace
} // namespace tolvic
