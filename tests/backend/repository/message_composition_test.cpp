/*
 * Runs message sends against a real database and checks the rows they leave behind. Composing goes
 * through MessageRepositoryImpl, and most checks read the tables back with raw SQL, so they see
 * what is stored rather than what the repository reports. The group fixture holds members in
 * different states, which makes it visible who receives a send, who is notified and who is
 * skipped. Later tests cover rollback, a repository released during a send, a closed scope and the
 * placing of attachment files. The tests share no data, because the fixture builds a new
 * MessageWorld for each one.
 */
#include "message_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/util/attachment_storage.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvic {
namespace {

using test::MessageWorld;
using test::runSync;

// A group as seen by "me" (devices my-device and my-phone): bo with b1 and the deleted b2, cy with
// c1, dan who left (d1) and eve removed by an admin (e1).
class MessageCompositionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before any send, because stored attachments are resolved below the directory set
        // here, and the attachment tests look for them under world.dir.
        test::configureApplication(world.dir.path());
        // Several tests compare ordered device lists (my-phone, b1, b2, c1), so reordering these
        // calls can change what they see. my-device is already there: the MessageWorld constructor
        // adds it.
        world.addDevice(MessageWorld::kMe, QStringLiteral("my-phone"));
        world.addUser(QStringLiteral("bo"), {QStringLiteral("b1")});
        world.addDevice(QStringLiteral("bo"), QStringLiteral("b2"), true);
        world.addUser(QStringLiteral("cy"), {QStringLiteral("c1")});
        world.addUser(QStringLiteral("dan"), {QStringLiteral("d1")});
        world.addUser(QStringLiteral("eve"), {QStringLiteral("e1")});
        // The two lists are matched by position: bo and cy are plain members, dan has left and eve
        // was removed. Both former members keep their rows and devices, so only their status can
        // keep them out of a send.
        world.addConversation(QStringLiteral("g1"), ConversationType::group,
                              {MessageWorld::kMe, QStringLiteral("bo"), QStringLiteral("cy"), QStringLiteral("dan"), QStringLiteral("eve")},
                              {ConversationMemberStatus::admin, ConversationMemberStatus::chatMember, ConversationMemberStatus::chatMember,
                               ConversationMemberStatus::left, ConversationMemberStatus::removedByAdmin});
        // A fixed time lets a test compare stored timestamps for equality. It is also far from the
        // epoch value that addConversation writes to updated_at, so a send that touches the
        // conversation shows up.
        world.clock.setNow(QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC));
        repository = std::make_shared<MessageRepositoryImpl>(world.session, world.clock);
    }

    // device id -> (notify, mentioned) of the encrypt rows of one message.
    std::map<QString, std::pair<bool, bool>> queued(const QString &messageId)
    {
        // Keyed by device, so the order of the rows is lost and a second row for the same device
        // would replace the first. Use a row count where duplicates matter.
        std::map<QString, std::pair<bool, bool>> out;
        for (const QueryRow &row : world.rows(Query(QStringLiteral("SELECT * FROM message_to_encrypt WHERE message_id = ?"), messageId)))
            out[row.toText(QStringLiteral("receiver_device_id"))] = {row.toInt(QStringLiteral("notify")) != 0,
                                                                     row.toInt(QStringLiteral("mentioned")) != 0};
        return out;
    }

    // Returns the devices in the order their rows were inserted, which is why callers compare
    // against an ordered list. It also expects status -1 in each row, so it fits only messages
    // whose recipients have not been updated since the send.
    QStringList recipientDevices(const QString &messageId)
    {
        QStringList out;
        for (const QueryRow &row :
             world.rows(Query(QStringLiteral("SELECT * FROM message_recipient WHERE message_id = ? ORDER BY rowid"), messageId))) {
            EXPECT_EQ(row.toInt(QStringLiteral("status")), -1);
            out << row.toText(QStringLiteral("device_id"));
        }
        return out;
    }

    // Sends are awaited here for their effects, so a test finds the new message's id by reading
    // the table. This works only while exactly one message is stored. With none, the expectation
    // fails but an empty id is returned, so front() is not called on an empty vector.
    QString onlyMessageId()
    {
        const auto rows = world.rows(QStringLiteral("SELECT id FROM message"));
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? QString() : rows.front().toText(QStringLiteral("id"));
    }

    MessageWorld world;
    std::shared_ptr<MessageRepositoryImpl> repository;
};

// Follows one text send through every table it writes: message, message_recipient,
// message_to_encrypt, text_message, text_message_mention and the conversation's updated_at.
TEST_F(MessageCompositionTest, TextToAGroupStoresOwnCopyRecipientsTypedRowsAndOneQueueRowPerReceivingDevice)
{
    TextPayload text;
    text.text = QStringLiteral("hi @bo and @bo");
    // Each mention gives a start and a length in the text. In "hi @bo and @bo" the first "@bo"
    // starts at 3 and the second at 11, and each is 3 characters long. Naming bo twice checks that
    // both mentions are stored although they concern the same user.
    text.mentions = QList<UserMention>{{QStringLiteral("bo"), 3, 3}, {QStringLiteral("bo"), 11, 3}};
    PayloadGeofence fence;
    fence.lat = 52.5;
    fence.lon = 13.4;
    fence.radius = 100;
    runSync(repository->sendTextMessage(QStringLiteral("g1"), text, BurnDuration::fiveSeconds, MessageChannel::tolvicOn, fence,
                                        QStringLiteral("quoted-1")));

    const QString id = onlyMessageId();
    // Read back through the repository, so the mapping from row to Message is tested along with
    // the write. value() throws if no message has this id, which ends the test here.
    const Message message = runSync(repository->getMessageById(id).getSingleOrNull()).value();
    const Timestamp now = Timestamp::fromDateTime(world.clock.nowUtc());
    EXPECT_EQ(message.senderId, MessageWorld::kMe);
    EXPECT_EQ(message.senderDeviceId, MessageWorld::kMyDevice);
    EXPECT_EQ(message.channel, MessageChannel::tolvicOn);
    EXPECT_EQ(message.type, MessageType::text);
    EXPECT_EQ(message.createdAt, now);
    EXPECT_EQ(message.updatedAt, now);
    EXPECT_EQ(message.quoteUuid, QStringLiteral("quoted-1"));
    // The burn duration is kept as a plain number of milliseconds, so fiveSeconds becomes 5000.
    // The envelope checked below carries the same number.
    EXPECT_EQ(message.burnDuration, std::int64_t(5000));
    EXPECT_EQ(message.geofenceLat, 52.5);
    EXPECT_EQ(message.geofenceName, QStringLiteral("''"));
    EXPECT_FALSE(message.sentReadReceipt);
    // Passes only if none of the five is set: a message that has just been sent has not been
    // opened, burned, timed out or deleted.
    EXPECT_FALSE(message.burnAt || message.timedOutAt || message.deletedAt || message.openedAt || message.seenMessage);

    // Members who left or were removed get nothing; a deleted device of an active member does.
    EXPECT_EQ(recipientDevices(id),
              (QStringList{QStringLiteral("my-phone"), QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("c1")}));
    // The sender's other device gets a copy but is not notified. Both of bo's devices are notified
    // and flagged as mentioned, while c1 is notified without the flag, since cy is not named in
    // the text.
    const std::map<QString, std::pair<bool, bool>> expected{{QStringLiteral("my-phone"), {false, false}},
                                                            {QStringLiteral("b1"), {true, true}},
                                                            {QStringLiteral("b2"), {true, true}},
                                                            {QStringLiteral("c1"), {true, false}}};
    EXPECT_EQ(queued(id), expected);

    // Every device gets the same envelope.
    const auto plaintexts = world.rows(QStringLiteral("SELECT DISTINCT plaintext FROM message_to_encrypt"));
    // DISTINCT folds equal texts together, so a single row here means the four queued plaintexts
    // are identical.
    ASSERT_EQ(plaintexts.size(), 1u);
    EXPECT_EQ(world.rows(QStringLiteral("SELECT id FROM message_to_encrypt WHERE notify_receiver <> notify")).size(), 0u);
    const PayloadMessage envelope = PayloadMessage::fromJsonText(plaintexts.front().toText(QStringLiteral("plaintext")));
    EXPECT_EQ(envelope.senderDeviceId, MessageWorld::kMyDevice);
    EXPECT_EQ(envelope.createdAt, now);
    EXPECT_EQ(envelope.burnDuration, std::int64_t(5000));
    EXPECT_EQ(envelope.quoteUuid, QStringLiteral("quoted-1"));
    EXPECT_EQ(envelope.readReceiptDeviceIds, QStringList());
    ASSERT_EQ(envelope.payloads.size(), 1);
    EXPECT_EQ(envelope.payloads.front().text, text);

    const auto textRows = world.rows(Query(QStringLiteral("SELECT * FROM text_message WHERE message_id = ?"), id));
    ASSERT_EQ(textRows.size(), 1u);
    // Mentions hang on the text_message row's own id, not on the message id, so that row has to be
    // fetched first. Sorting by start_index makes mentions[1] the one at 11.
    const auto mentions =
        world.rows(Query(QStringLiteral("SELECT * FROM text_message_mention WHERE text_message_id = ? ORDER BY start_index"),
                         textRows.front().toInt(QStringLiteral("id"))));
    ASSERT_EQ(mentions.size(), 2u);
    EXPECT_EQ(mentions[1].toInt(QStringLiteral("start_index")), 11);
    // addConversation seeded this column with the epoch, so it can equal now only if the send
    // updated it.
    const auto conversation = world.rows(QStringLiteral("SELECT updated_at FROM conversation WHERE id = 'g1'"));
    EXPECT_EQ(Timestamp::fromSql(conversation.front().toText(QStringLiteral("updated_at"))), now);
}

// The sending device is never one of its own recipients, and "me" has no second device here
// because the fixture's SetUp does not run. The message and its text row must still be written
// when there is nobody to deliver to.
TEST(MessageCompositionSolo, AConversationWhoseOnlyDeviceIsThisOneStoresTheMessageAndQueuesNothing)
{
    MessageWorld solo;
    solo.addConversation(QStringLiteral("solo"), ConversationType::oneToOne, {MessageWorld::kMe});
    auto repository = std::make_shared<MessageRepositoryImpl>(solo.session, solo.clock);
    runSync(repository->sendTextMessage(QStringLiteral("solo"), TextPayload{QStringLiteral("note"), std::nullopt}, std::nullopt,
                                        MessageChannel::tolvicOff));
    EXPECT_EQ(solo.count(QStringLiteral("message")), 1);
    EXPECT_EQ(solo.count(QStringLiteral("text_message")), 1);
    EXPECT_EQ(solo.count(QStringLiteral("message_recipient")), 0);
    EXPECT_EQ(solo.count(QStringLiteral("message_to_encrypt")), 0);
    EXPECT_EQ(solo.count(QStringLiteral("text_message_mention")), 0);
}

// A command travels only through the queue and leaves no trace in the message tables. The first
// send passes no list and reaches the four active devices; the second lists c1 alone. That makes 4
// + 1 = 5 rows.
TEST_F(MessageCompositionTest, CommandsAreQueuedOnlyToEveryOrToTheListedDevices)
{
    CommandPayload command;
    command.commandType = CommandType::deleteMessage;
    command.commandUuid = QStringLiteral("m-1");
    runSync(repository->sendCommandMessage(QStringLiteral("g1"), command));
    runSync(repository->sendCommandMessage(QStringLiteral("g1"), command, {QStringLiteral("c1")}));

    EXPECT_EQ(world.count(QStringLiteral("message")), 0);
    EXPECT_EQ(world.count(QStringLiteral("message_recipient")), 0);
    // Ordering by rowid keeps the two sends apart: rows 0 to 3 come from the first and row 4 from
    // the second. The device list and the message id comparison below both depend on this.
    const auto rows = world.rows(
        QStringLiteral("SELECT message_id, receiver_device_id, notify, mentioned, plaintext FROM message_to_encrypt ORDER BY rowid"));
    ASSERT_EQ(rows.size(), 5u);
    QStringList devices;
    for (const QueryRow &row : rows) {
        devices << row.toText(QStringLiteral("receiver_device_id"));
        EXPECT_EQ(row.toInt(QStringLiteral("notify")), 0);
        const PayloadMessage envelope = PayloadMessage::fromJsonText(row.toText(QStringLiteral("plaintext")));
        EXPECT_EQ(envelope.channel, MessageChannel::system);
        EXPECT_EQ(envelope.payloads.front().command, command);
    }
    EXPECT_EQ(devices, (QStringList{QStringLiteral("my-phone"), QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("c1"),
                                    QStringLiteral("c1")}));
    // Each send has its own message id, naming no stored message.
    EXPECT_NE(rows[0].toText(QStringLiteral("message_id")), rows[4].toText(QStringLiteral("message_id")));
}

TEST_F(MessageCompositionTest, SystemNoticesNotifyNobodyAndStoreEmptySubjects)
{
    SystemPayload notice;
    notice.messageType = SystemPayloadType::userScreenshotted;
    runSync(repository->sendSystemMessage(QStringLiteral("g1"), notice));
    const auto system = world.rows(QStringLiteral("SELECT * FROM system_message"));
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system.front().toText(QStringLiteral("subject_user_id")), QString());
    // The payload and the table use different enums, SystemPayloadType and SystemMessageType, so
    // this checks the conversion between them and not just a copied number.
    EXPECT_EQ(system.front().toInt(QStringLiteral("type")), int(SystemMessageType::userScreenshotted));
    EXPECT_EQ(world.rows(QStringLiteral("SELECT * FROM message_to_encrypt WHERE notify = 1 OR notify_receiver = 1")).size(), 0u);
    // The notice is still queued for my-phone, b1, b2 and c1. Silent means that the notify flags
    // are off, not that a device is left out.
    EXPECT_EQ(world.count(QStringLiteral("message_to_encrypt")), 4);
    // Compared with the raw stored number instead of an enumerator, so a change to the value
    // written to the database fails here.
    EXPECT_EQ(world.rows(QStringLiteral("SELECT channel FROM message")).front().toInt(QStringLiteral("channel")), 2);
}

// Plays both sides of a save request: first "me" asks to save bo's attachment, then "me" answers
// cy's request about one of mine. The rows inserted directly stand for messages that already
// exist, three in all, and the counts further down start from that number.
TEST_F(MessageCompositionTest, SaveRequestsGoToTheRequesterAndTheAuthorAndAnswersUpdateTheRequest)
{
    // bo's attachment message, and cy's request to save one of mine.
    runSync(world.session.database->insert(MessagesCompanion::insert(QStringLiteral("m-bo"), QStringLiteral("bo"), QStringLiteral("b1"),
                                                                     QStringLiteral("g1"), false, MessageChannel::tolvicOff,
                                                                     MessageType::attachment)));
    runSync(world.session.database->insert(MessagesCompanion::insert(QStringLiteral("m-mine"), MessageWorld::kMe, MessageWorld::kMyDevice,
                                                                     QStringLiteral("g1"), false, MessageChannel::tolvicOff,
                                                                     MessageType::attachment)));
    // Starts out locked, so that the later check for is_locked = 0 shows the effect of the
    // accepting answer.
    runSync(world.session.database->insert(AttachmentMessagesCompanion::insert(
        QStringLiteral("m-mine"), QStringLiteral("a.pdf"), QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("application/pdf"),
        QStringLiteral("att"), QString(), true, true, AttachmentMessageStatus::success, AttachmentMessageStatus::success)));
    runSync(world.session.database->insert(MessagesCompanion::insert(QStringLiteral("req-cy"), QStringLiteral("cy"), QStringLiteral("c1"),
                                                                     QStringLiteral("g1"), false, MessageChannel::tolvicOff,
                                                                     MessageType::request)));
    RequestMessagesCompanion asked =
        RequestMessagesCompanion::insert(QStringLiteral("req-cy"), RequestMessageType::requestToSave, QStringLiteral("m-mine"));
    runSync(world.session.database->insert(asked));

    // The author is found through the referenced message: m-bo was sent by bo, so the request goes
    // to bo's device and to the requester's own phone. A text to the same group would also reach
    // b2 and c1.
    RequestPayload request;
    request.requestType = RequestPayloadType::requestToSave;
    request.messageId = QStringLiteral("m-bo");
    request.filename = QStringLiteral("photo.jpg");
    runSync(repository->sendRequestMessage(QStringLiteral("g1"), request));
    const auto stored = world.rows(QStringLiteral("SELECT * FROM request_message WHERE referenced_message_id = 'm-bo'"));
    ASSERT_EQ(stored.size(), 1u);
    const QString requestId = stored.front().toText(QStringLiteral("message_id"));
    EXPECT_EQ(stored.front().toText(QStringLiteral("filename")), QStringLiteral("photo.jpg"));
    // Only the requester's other devices and the author's live devices: not b2 (deleted), not cy.
    EXPECT_EQ(recipientDevices(requestId), (QStringList{QStringLiteral("my-phone"), QStringLiteral("b1")}));
    EXPECT_EQ(queued(requestId).size(), 2u);
    EXPECT_TRUE(queued(requestId).count(QStringLiteral("b1")));

    // The last argument of the send names the request being answered. That request's row takes
    // over the answer's type and filename, and the referenced attachment m-mine is unlocked. No
    // new message is stored, so the count stays at 4.
    RequestPayload answer;
    answer.requestType = RequestPayloadType::acceptRelease;
    answer.messageId = QStringLiteral("m-mine");
    answer.filename = QStringLiteral("saved.pdf");
    runSync(repository->sendRequestMessage(QStringLiteral("g1"), answer, std::nullopt, QStringLiteral("req-cy")));
    EXPECT_EQ(world.count(QStringLiteral("message")), 4); // the answer stores no message
    const auto answered = world.rows(QStringLiteral("SELECT * FROM request_message WHERE message_id = 'req-cy'"));
    EXPECT_EQ(answered.front().toInt(QStringLiteral("type")), code(RequestMessageType::acceptRelease));
    EXPECT_EQ(answered.front().toText(QStringLiteral("filename")), QStringLiteral("saved.pdf"));
    EXPECT_EQ(world.rows(QStringLiteral("SELECT is_locked FROM attachment_message WHERE message_id = 'm-mine'"))
                  .front()
                  .toInt(QStringLiteral("is_locked")),
              0);
    // The answer has no message row to take an id from, so its queue rows are found by the
    // filename in their plaintext. They go to c1, the device of the requester cy, and to my-phone;
    // bo is not involved and gets nothing.
    const auto answerRows = world.rows(
        QStringLiteral("SELECT receiver_device_id FROM message_to_encrypt WHERE plaintext LIKE '%saved.pdf%' ORDER BY receiver_device_id"));
    ASSERT_EQ(answerRows.size(), 2u);
    EXPECT_EQ(answerRows[0].toText(QStringLiteral("receiver_device_id")), QStringLiteral("c1"));
    EXPECT_EQ(answerRows[1].toText(QStringLiteral("receiver_device_id")), QStringLiteral("my-phone"));

    // An empty list reaches nobody; a request's own message is still stored.
    runSync(repository->sendRequestMessage(QStringLiteral("g1"), request, QStringList()));
    // Messages: three inserted, one for the first request and one for this one make 5. Queue rows:
    // two for the first request, two for the answer and none for this one make 4. An empty list is
    // therefore different from std::nullopt, which selects the default recipients.
    EXPECT_EQ(world.count(QStringLiteral("message")), 5);
    EXPECT_EQ(world.count(QStringLiteral("message_to_encrypt")), 4);
}

TEST_F(MessageCompositionTest, AFailingWriteRollsTheWholeSendBack)
{
    // SQLite's ABORT undoes only the statement that failed, so rows written before it disappear
    // only if the whole send runs in one transaction. The trigger picks c1, the last device in the
    // order the command test sees, so that other writes can come first. Being TEMP, it lives only
    // as long as its connection.
    runSync(world.session.database->execute(
        Query(QStringLiteral("CREATE TEMP TRIGGER refuse_queue BEFORE INSERT ON message_to_encrypt WHEN NEW.receiver_device_id = 'c1' "
                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"))));
    TextPayload text;
    text.text = QStringLiteral("lost");
    // Gives the send a mention row to write; without one, the zero count for text_message_mention
    // would prove nothing.
    text.mentions = QList<UserMention>{{QStringLiteral("cy"), 0, 2}};
    EXPECT_ANY_THROW(runSync(repository->sendTextMessage(QStringLiteral("g1"), text, std::nullopt, MessageChannel::tolvicOff)));
    for (const char *table : {"message", "message_recipient", "text_message", "text_message_mention", "message_to_encrypt"})
        EXPECT_EQ(world.count(QString::fromLatin1(table)), 0) << table;
    // The conversation's time must be back at the epoch value it was created with, so the update
    // of updated_at belongs to the same transaction as the inserts.
    EXPECT_EQ(
        world.rows(QStringLiteral("SELECT updated_at FROM conversation WHERE id = 'g1'")).front().toText(QStringLiteral("updated_at")),
        Timestamp::fromMillisecondsSinceEpoch(0).toSql());
}

// The repository may go away while a call record's send awaits its write (a sign-out): the send
// finishes on what it holds itself and still asks the worker for its run.
TEST_F(MessageCompositionTest, ACallRecordWhoseRepositoryGoesAwayMeanwhileFinishesOnWhatItHolds)
{
    bool done = false;
    std::exception_ptr failure;
    CallHistoryPayload call;
    call.duration = 42;
    call.reason = QStringLiteral("ended");
    // The results are passed as pointer parameters on purpose. Parameters are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone after this
    // statement although the coroutine is still suspended. Catching the exception makes sure
    // finished is set either way, so a failed send ends the wait below instead of letting it time
    // out.
    auto watcher = [](QCoro::Task<> inner, bool *finished, std::exception_ptr *error) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            *error = std::current_exception();
        }
        *finished = true;
    }(repository->sendCallHistoryMessage(QStringLiteral("g1"), call), &done, &failure);
    // A QCoro task starts running as soon as it is called, so the send has already reached its
    // first suspension here. Dropping the fixture's reference before any event is processed makes
    // the rest of the send run without it.
    repository.reset();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_FALSE(failure);
    EXPECT_EQ(world.count(QStringLiteral("call_history_message")), 1);
    // Lets work that the send left behind run while the world still exists, before its destructor
    // closes the scope and the database.
    test::drainEvents();
}

TEST_F(MessageCompositionTest, AfterSignOutSendingFails)
{
    // Closing the scope is what signing out means to the repository; the database stays open, so
    // the count below can still be read. The world's destructor closes the same scope again, so
    // close() has to accept a second call.
    runSync(world.session.scope->close());
    EXPECT_THROW(runSync(repository->sendTextMessage(QStringLiteral("g1"), TextPayload{QStringLiteral("late"), std::nullopt}, std::nullopt,
                                                     MessageChannel::tolvicOff)),
                 ScopeClosedException);
    EXPECT_EQ(world.count(QStringLiteral("message")), 0);
}

// ---- attachments ----

TEST(AttachmentRules, MimeTypeAndLockFollowTypeAndExtension)
{
    struct Case {
        FileAttachmentType type;
        const char *filename;
        const char *mime;
    };
    const Case cases[] = {
        {FileAttachmentType::audio, "voice.ogg", "audio/m4a"},
        {FileAttachmentType::video, "clip.MP4", "video/mp4"},
        {FileAttachmentType::video, "clip.mov", "video/quicktime"},
        {FileAttachmentType::video, "clip.avi", "video/*"},
        {FileAttachmentType::document, "report.pdf", "application/pdf"},
        {FileAttachmentType::document, "sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {FileAttachmentType::document, "data.json", "application/json"},
        {FileAttachmentType::document, "archive", "application/octet-stream"},
        {FileAttachmentType::image, "a.JPEG", "image/jpeg"},
        {FileAttachmentType::image, "a.png", "image/png"},
        {FileAttachmentType::image, "a.webp", "image/webp"},
        {FileAttachmentType::image, "a.bmp", "image/*"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MessageRepositoryImpl::_inferAttachmentMimeType(c.type, QString::fromLatin1(c.filename)), QString::fromLatin1(c.mime))
            << c.filename;

    // The storage name is the hex SHA-256 of the three ids joined by hyphens, 64 characters, so it
    // does not reveal the original filename. The extension is passed without its dot; when it is
    // empty, no dot is added either.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash("conv-msg-att", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(MessageRepositoryImpl::_buildAttachmentStorageFilename(QStringLiteral("conv"), QStringLiteral("msg"), QStringLiteral("att"),
                                                                     QString()),
              hash);
    EXPECT_EQ(MessageRepositoryImpl::_buildAttachmentStorageFilename(QStringLiteral("conv"), QStringLiteral("msg"), QStringLiteral("att"),
                                                                     QStringLiteral("png")),
              hash + QStringLiteral(".png"));
}

class AttachmentSendTest : public MessageCompositionTest {
protected:
    // The QFile closes when the function returns, which flushes the content to disk before a send
    // reads it. EXPECT is used because the ASSERT macros work only in functions returning void.
    QString sourceFile(const QString &name, const QByteArray &content = "file content")
    {
        const QString path = source.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    QTemporaryDir source;
};

TEST_F(AttachmentSendTest, AFileIsPlacedUnderItsStorageNameAndRecordedWithItsLockAndKey)
{
    struct Case {
        FileAttachmentType type;
        const char *filename;
        bool locked;
        bool moved;
    };
    // Audio and images are locked, and so is a document ending in lower-case .pdf; CONTRACT.PDF
    // and notes.txt are not. Only the audio file is moved into storage, while the others are
    // copied and stay where they were. Filenames must differ between cases, since each row is
    // looked up by its name.
    const Case cases[] = {
        {FileAttachmentType::audio, "voice.m4a", true, true},         {FileAttachmentType::document, "contract.pdf", true, false},
        {FileAttachmentType::document, "CONTRACT.PDF", false, false}, {FileAttachmentType::document, "notes.txt", false, false},
        {FileAttachmentType::image, "photo.jpg", true, false},
    };
    for (const Case &c : cases) {
        const QString path = sourceFile(QString::fromLatin1(c.filename));
        FileAttachment attachment{QString::fromLatin1(c.filename), path, QStringLiteral("   "), c.type};
        runSync(repository->sendAttachmentMessage(QStringLiteral("g1"), attachment, std::nullopt, MessageChannel::tolvicOff));
        const auto rows =
            world.rows(Query(QStringLiteral("SELECT * FROM attachment_message WHERE filename = ?"), QString::fromLatin1(c.filename)));
        ASSERT_EQ(rows.size(), 1u) << c.filename;
        const QueryRow &row = rows.front();
        EXPECT_EQ(row.toInt(QStringLiteral("is_locked")) != 0, c.locked) << c.filename;
        EXPECT_EQ(row.toInt(QStringLiteral("is_upload")), 1);
        EXPECT_EQ(row.toInt(QStringLiteral("upload_status")), 0);
        EXPECT_EQ(row.toInt(QStringLiteral("download_status")), 1);
        EXPECT_EQ(row.toText(QStringLiteral("thumbnail_id")), QString()); // a blank thumbnail is none
        EXPECT_TRUE(row.isNull(QStringLiteral("thumb_path")));
        EXPECT_EQ(row.toText(QStringLiteral("aes_key")), row.toText(QStringLiteral("hmac_key")));
        // The key is stored as base64 text and must decode to 32 bytes, that is 256 bits.
        EXPECT_EQ(QByteArray::fromBase64(row.toText(QStringLiteral("aes_key")).toLatin1()).size(), 32);
        const QString messageId = row.toText(QStringLiteral("message_id"));
        // The attachment and message ids are created during the send, so the expected name is
        // rebuilt from the ids in the row. suffix() keeps the case of the extension: CONTRACT.PDF
        // is stored under a name ending in ".PDF".
        const QString expectedName = MessageRepositoryImpl::_buildAttachmentStorageFilename(
            QStringLiteral("g1"), messageId, row.toText(QStringLiteral("attachment_id")),
            QFileInfo(QString::fromLatin1(c.filename)).suffix());
        EXPECT_EQ(row.toText(QStringLiteral("path")), expectedName);
        // The path column holds only the bare name; attachmentFilePath adds the user's directory.
        // Its prefix "UNIT-me-" comes from the environment name set by configureApplication and
        // the user id.
        const QString stored = attachmentFilePath(MessageWorld::kMe, expectedName);
        EXPECT_TRUE(stored.startsWith(world.dir.path() + QStringLiteral("/UNIT-me-")));
        EXPECT_TRUE(QFileInfo::exists(stored)) << c.filename;
        EXPECT_EQ(QFileInfo::exists(path), !c.moved) << c.filename;

        // One row is enough, because the devices of a send share the same envelope, as the text
        // test checks.
        const auto plaintext =
            world.rows(Query(QStringLiteral("SELECT plaintext FROM message_to_encrypt WHERE message_id = ? LIMIT 1"), messageId));
        const AttachmentPayload payload =
            *PayloadMessage::fromJsonText(plaintext.front().toText(QStringLiteral("plaintext"))).payloads.front().attachment;
        // The lock and the key must match the sender's own row, because the envelope is how the
        // other devices learn them.
        EXPECT_EQ(payload.isLocked, c.locked);
        EXPECT_EQ(payload.aesKey, row.toText(QStringLiteral("aes_key")));
    }
}

// A thumbnail leaves its old place even when its picture is only copied. The second half sends a
// path that does not exist and expects the first send's rows to remain the only ones.
TEST_F(AttachmentSendTest, AThumbnailIsMovedInAndAMissingFileStoresNothing)
{
    const QString picture = sourceFile(QStringLiteral("pic.png"));
    const QString thumb = sourceFile(QStringLiteral("thumb.jpg"));
    runSync(repository->sendAttachmentMessage(QStringLiteral("g1"),
                                              FileAttachment{QStringLiteral("pic.png"), picture, thumb, FileAttachmentType::image},
                                              BurnDuration::onceRead, MessageChannel::tolvicOff));
    const auto row = world.rows(QStringLiteral("SELECT * FROM attachment_message")).front();
    EXPECT_FALSE(row.toText(QStringLiteral("thumbnail_id")).isEmpty());
    EXPECT_TRUE(row.toText(QStringLiteral("thumb_path")).endsWith(QStringLiteral(".jpg")));
    EXPECT_FALSE(QFileInfo::exists(thumb));
    EXPECT_TRUE(QFileInfo::exists(picture));
    // onceRead is stored as 0, which differs from having no burn duration at all (std::nullopt).
    EXPECT_EQ(world.rows(QStringLiteral("SELECT burn_duration FROM message")).front().toInt(QStringLiteral("burn_duration")), 0);

    // A try block is used instead of EXPECT_THROW so that the message text can be checked too.
    // ADD_FAILURE is reached only if nothing was thrown; an exception of another type leaves the
    // test body and fails it as well.
    try {
        runSync(repository->sendAttachmentMessage(QStringLiteral("g1"),
                                                  FileAttachment{QStringLiteral("gone.png"), source.filePath(QStringLiteral("gone.png")),
                                                                 std::nullopt, FileAttachmentType::image},
                                                  std::nullopt, MessageChannel::tolvicOff));
        ADD_FAILURE() << "a missing file was sent";
    } catch (const TextException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("Attachment file not found"));
    }
    EXPECT_EQ(world.count(QStringLiteral("message")), 1);
    EXPECT_EQ(world.count(QStringLiteral("attachment_message")), 1);
}

} // namespace
} // namespace tolvic
