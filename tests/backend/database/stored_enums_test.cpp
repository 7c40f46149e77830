/*
 * Checks how enum values are turned into the integers stored in the database and back. Some enums
 * carry codes of their own and read an unassigned code as a fallback value; others are stored by
 * their position in the list, and a number outside it makes the row unreadable. The conversion
 * functions are tested directly first, then through inserts, raw updates and typed reads. Raw SQL
 * is used to plant numbers that the typed records could not hold.
 */
#include "backend/database/database.h"
#include "backend/database/stored_enums.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// Covers assigned codes, unassigned ones and the way back from value to code.
TEST(OwnCodeEnums, CodesAndFallbacks)
{
    struct ContactCase {
        std::int64_t code;
        ContactStatus value;
    };
    // 5 is not assigned and reads as unknown, the same value that has the code 99 of its own.
    for (const ContactCase &c : std::vector<ContactCase>{{99, ContactStatus::unknown},
                                                         {5, ContactStatus::unknown},
                                                         {-3, ContactStatus::blockedAbuse},
                                                         {-2, ContactStatus::blockedIDMismatch},
                                                         {-1, ContactStatus::rejected},
                                                         {0, ContactStatus::phoneMatched},
                                                         {3, ContactStatus::added},
                                                         {4, ContactStatus::groupContact}})
        EXPECT_EQ(contactStatusFromInt(c.code), c.value) << c.code;

    struct RecipientCase {
        std::int64_t code;
        MessageRecipientStatus value;
    };
    // The fallback here is idle, an ordinary status with the code -1, so an unassigned 3 cannot be
    // told from a stored -1 after reading.
    for (const RecipientCase &c : std::vector<RecipientCase>{{0, MessageRecipientStatus::read},
                                                             {-1, MessageRecipientStatus::idle},
                                                             {1, MessageRecipientStatus::delivered},
                                                             {2, MessageRecipientStatus::failed},
                                                             {3, MessageRecipientStatus::idle}})
        EXPECT_EQ(messageRecipientStatusFrom(c.code), c.value) << c.code;

    struct RequestCase {
        std::int64_t code;
        RequestMessageType value;
    };
    // 0 is the assigned code of unknown, yet unassigned numbers such as -1 and 7 become declined
    // and not unknown.
    for (const RequestCase &c : std::vector<RequestCase>{{0, RequestMessageType::unknown},
                                                         {1, RequestMessageType::requestToSave},
                                                         {2, RequestMessageType::acceptRelease},
                                                         {-3, RequestMessageType::declined},
                                                         {-1, RequestMessageType::declined},
                                                         {7, RequestMessageType::declined}})
        EXPECT_EQ(requestMessageTypeFrom(c.code), c.value) << c.code;

    // Fallback values are written with their own code, whatever number they were read from.
    EXPECT_EQ(code(ContactStatus::unknown), 99);
    EXPECT_EQ(code(MessageRecipientStatus::idle), -1);
    EXPECT_EQ(code(RequestMessageType::declined), -3);
    EXPECT_EQ(enumText(ContactStatus::added), QStringLiteral("ContactStatus.added"));
    EXPECT_EQ(enumText(MessageChannel::tolvicOn), QStringLiteral("MessageChannel.tolvicOn"));
}

// Shows that reading and writing back a row with an unassigned code changes it: 7 is read as
// unknown and then stored as 99, so the 7 is lost.
TEST(OwnCodeEnums, UnknownStoredCodeReadsAsFallbackAndIsWrittenBackAsIts)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    test::runSync(db->insert(UsersCompanion::insert(QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("Lovelace"),
                                                    QStringLiteral("ada@example.com"), ContactStatus::added)));
    test::runSync(db->execute(Query("UPDATE \"user\" SET contact_status_id = 7")));
    const User user = test::runSync(db->getSingle<User>(Query("SELECT * FROM \"user\"")));
    EXPECT_EQ(user.contactStatusId, ContactStatus::unknown);
    // The companion carries the id of the row just read, so the upsert updates that row instead of
    // adding a second one.
    test::runSync(db->upsert(user.toCompanion(true)));
    const auto stored = test::runSync(db->select(Query("SELECT contact_status_id AS c FROM \"user\"")));
    EXPECT_EQ(stored.front().toInt(QStringLiteral("c")), 99);
}

// Pins the integers for several values. For enums stored by position, adding a value anywhere but
// at the end would shift the later ones and change the meaning of rows already stored.
TEST(IndexEnums, StoredPositions)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    test::runSync(db->insert(MessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("u1"), QStringLiteral("d1"),
                                                       QStringLiteral("c1"), false, MessageChannel::system, MessageType::call)));
    test::runSync(db->insert(
        SystemMessagesCompanion::insert(QStringLiteral("m1"), QString(), QString(), QString(), SystemMessageType::decryptionError)));
    // The second row uses the same message id, so a message may have more than one system entry.
    // Neither insert passes an id of its own, and the query below relies on the ids rising in
    // insertion order.
    test::runSync(db->insert(
        SystemMessagesCompanion::insert(QStringLiteral("m1"), QString(), QString(), QString(), SystemMessageType::userScreenRecorded)));
    test::runSync(db->insert(MessageRecipientsCompanion::insert(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("u2"),
                                                                QStringLiteral("d2"), MessageRecipientStatus::read)));
    const auto message = test::runSync(db->select(Query("SELECT channel, type FROM message")));
    // Positions count from zero: system is the third channel and call the eighth message type.
    EXPECT_EQ(message.front().toInt(QStringLiteral("channel")), 2);
    EXPECT_EQ(message.front().toInt(QStringLiteral("type")), 7);
    const auto system = test::runSync(db->select(Query("SELECT type FROM system_message ORDER BY id")));
    EXPECT_EQ(system.at(0).toInt(QStringLiteral("type")), 10);
    EXPECT_EQ(system.at(1).toInt(QStringLiteral("type")), 11);
    const auto recipient = test::runSync(db->select(Query("SELECT status FROM message_recipient")));
    // This status has codes of its own, in which read is 0, so an integer column that was never
    // filled in must not be mistaken for it.
    EXPECT_EQ(recipient.front().toInt(QStringLiteral("status")), 0);
    // Comparing with a value means comparing with its stored code.
    const auto read = test::runSync(db->get<MessageRecipient>(
        Query(QStringLiteral("SELECT * FROM message_recipient WHERE status = ?"), {code(MessageRecipientStatus::read)})));
    // The query parameter is a plain integer, so the enum has to go through code() before it is
    // bound.
    EXPECT_EQ(read.size(), 1u);
}

// Tests both ends of the accepted range for a status stored by position.
TEST(IndexEnums, CodeOutsideTheListMakesTheRowUnreadable)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    test::runSync(db->insert(AttachmentMessagesCompanion::insert(
        QStringLiteral("m1"), QStringLiteral("a.png"), QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("image/png"),
        QStringLiteral("a1"), QString(), true, false, AttachmentMessageStatus::none, AttachmentMessageStatus::none)));
    // 3 is the highest number that still reads, as loading; 4 is the first one refused.
    test::runSync(db->execute(Query("UPDATE attachment_message SET download_status = 3")));
    EXPECT_EQ(test::runSync(db->getSingle<AttachmentMessage>(Query("SELECT * FROM attachment_message"))).downloadStatus,
              AttachmentMessageStatus::loading);
    for (int bad : {4, -1}) {
        // The update itself succeeds, since the column accepts any integer here. The exception
        // comes only when the row is mapped, so one bad number fails the typed read.
        test::runSync(db->execute(Query(QStringLiteral("UPDATE attachment_message SET download_status = ?"), {std::int64_t(bad)})));
        EXPECT_THROW(test::runSync(db->getSingle<AttachmentMessage>(Query("SELECT * FROM attachment_message"))), RangeException) << bad;
    }
}

} // namespace
