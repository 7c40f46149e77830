/*
 * Checks what a newly created database file holds and how the row and companion types behave
 * around it. Most of the tests drive the asynchronous database calls to completion with runSync on
 * a database from a fixture of their own; the others call the table classes' static checks or the
 * text forms directly. Companions are partial records in which a field is either absent or
 * present, and a present field may hold null. Inserts go through a field check first and reach
 * SQLite only if it passes, so two exception types tell apart where a bad record was stopped.
 */
#include "backend/database/database.h"
#include "database_fixture.h"
#include "expected_schema.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// Compares the tables of a fresh file, name by name and statement by statement, with the expected
// list. The file is read through a raw SQLite handle, so the result does not depend on the
// database class that wrote it.
TEST(TableStatements, NewFileStoresEveryStatementInOrder)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    // The query is awaited before the close, so the database has been opened and used by the time
    // the raw handle looks at the file.
    test::runSync(db->select(Query("SELECT 1")));
    test::runSync(db->close());

    test::RawFile raw(fixture.path());
    // user_version is an integer that SQLite keeps in the file header for the application's use. A
    // fresh file must already carry 3, so raising the schema version means changing this number
    // too.
    EXPECT_EQ(raw.integer(QStringLiteral("PRAGMA user_version")), 3);
    sqlite3_stmt *st = nullptr;
    // Rows of sqlite_master get rising rowids as objects are created, so ordering by rowid gives
    // creation order in a fresh file. The tables filtered out here are not part of the expected
    // list; one left in would break the size check and shift every later pair.
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                 "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name NOT LIKE 'conversation_unread_%' AND name NOT IN ('handled_message', "
                                 "'message_recipient_session', 'contact_order_rules') ORDER BY rowid",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::pair<QString, QString>> stored;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // The text pointers belong to the statement and become invalid at the next step or at
        // finalize, so both columns are copied into QStrings right away.
        stored.emplace_back(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))),
                            QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 1))));
    }
    // An unfinalized statement would keep sqlite3_close from closing the raw handle.
    sqlite3_finalize(st);
    const auto expected = test::expectedTableStatements();
    // This has to be an ASSERT: the loop indexes stored by the length of expected, and a shorter
    // list would be read past its end.
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // SQLite keeps the statement without "IF NOT EXISTS" and the final ";".
        QString normalised = expected[i].second;
        normalised.replace(QStringLiteral("CREATE TABLE IF NOT EXISTS "), QStringLiteral("CREATE TABLE "));
        // Cuts exactly one character, so each expected statement must end in the semicolon itself,
        // with no space or newline after it.
        normalised.chop(1);
        EXPECT_EQ(stored[i].first, expected[i].first);
        EXPECT_EQ(stored[i].second, normalised);
    }
    // Triggers only for the unread counts, which stand beside the versioned tables with their own two.
    EXPECT_EQ(
        raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view') AND name NOT LIKE '%unread%'")),
        0);
    EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%unread%'")), 6);
    EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'conversation_unread_%'")),
              2);
    EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('handled_message', "
                                         "'message_recipient_session')")),
              2);
    // The query indexes stand beside the versioned tables.
    EXPECT_EQ(
        raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('message_conversation_order', "
                                   "'message_recipient_message', 'message_recipient_user_status', 'message_read_once_pending')")),
        4);
}

// Joins the message table to itself through two aliases and maps each result row to a message and,
// if there is one, the message it quotes.
TEST(TableObjects, AliasesReadOneTableTwiceInOneRow)
{
    // A message and the message it quotes are two rows of one table, read side by side.
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    const auto message = [](const char *id, std::optional<QString> quote) {
        auto record = MessagesCompanion::insert(QString::fromLatin1(id), QStringLiteral("u2"), QStringLiteral("d2"), QStringLiteral("c1"),
                                                false, MessageChannel::tolvicOff, MessageType::text);
        record.quoteUuid = quote;
        return record;
    };
    test::runSync(db->insert(message("m1", std::nullopt)));
    test::runSync(db->insert(message("m2", QStringLiteral("m1"))));
    const $MessagesTable quoting = db->messages().createAlias(QStringLiteral("quoting"));
    const $MessagesTable quoted = db->messages().createAlias(QStringLiteral("quoted"));
    EXPECT_FALSE(quoting == quoted);
    // Both sides have the same column names, so each alias selects its columns under its own
    // prefix and the mapper reads them back by that prefix. The outer join keeps messages that
    // quote nothing. Passing all seven texts to one arg call fills the places in a single pass, so
    // a percent sign inside an inserted text is not taken for a place marker.
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 LEFT OUTER JOIN %4 ON %5 = %6 ORDER BY %7")
                            .arg(quoting.selectColumns(), quoted.selectColumns(), quoting.fromClause(), quoted.fromClause(),
                                 quoted.col("id"), quoting.col("quote_uuid"), quoting.col("id"));
    using Pair = std::pair<Message, std::optional<Message>>;
    const std::function<Pair(const QueryRow &)> mapper = [](const QueryRow &row) {
        // For a message without a quote the join fills the quoted side with nulls, which mapOrNull
        // turns into an empty optional. Plain map is enough for the quoting side, as it is there
        // in each row.
        return Pair($MessagesTable::map(row, QStringLiteral("quoting")), $MessagesTable::mapOrNull(row, QStringLiteral("quoted")));
    };
    const auto rows = test::runSync(db->getMapped<Pair>(Query(sql), mapper));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first.id, QStringLiteral("m1"));
    EXPECT_FALSE(rows[0].second.has_value());
    EXPECT_EQ(rows[1].first.id, QStringLiteral("m2"));
    ASSERT_TRUE(rows[1].second.has_value());
    EXPECT_EQ(rows[1].second->id, QStringLiteral("m1"));
    // The quoting row m2 holds "m1" in this column while m1 holds null, so a mix-up of the two
    // prefixes would show here.
    EXPECT_EQ(rows[1].second->quoteUuid, std::nullopt);
}

// Inserts five records that each lack a required field and expects the failure to name the field
// as the companion spells it, for example firstName or text_, and not as an SQL column.
TEST(IntegrityCheck, MissingRequiredColumnsAreNamedByField)
{
    UsersCompanion noFirstName;
    noFirstName.id = QStringLiteral("u1");
    noFirstName.lastName = QStringLiteral("Lovelace");
    noFirstName.email = QStringLiteral("ada@example.com");
    noFirstName.contactStatusId = ContactStatus::added;
    UserDeviceSessionsCompanion noInvalid;
    noInvalid.id = QStringLiteral("s1");
    noInvalid.deviceId = QStringLiteral("d1");
    noInvalid.sessionId = QStringLiteral("olm1");
    noInvalid.sessionPickle = QStringLiteral("pickle");
    AttachmentBlobsCompanion noId;
    noId.conversationId = QStringLiteral("c1");
    noId.attachmentId = QStringLiteral("a1");
    noId.blobId = QStringLiteral("b1");
    TextMessagesCompanion noText;
    noText.messageId = QStringLiteral("m1");
    MessagesCompanion noReceipt = MessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("u1"), QStringLiteral("d1"),
                                                            QStringLiteral("c1"), false, MessageChannel::tolvicOff, MessageType::text);
    // The record is otherwise complete, so taking this one value back to absent leaves it as the
    // field to be reported.
    noReceipt.sentReadReceipt = Value<bool>::absent();

    struct Case {
        const char *table;
        // Each lambda hides a different companion type behind one signature. They capture the
        // companions by reference, which works because those live until the end of the test.
        std::function<QCoro::Task<std::int64_t>(Database &)> insert;
        QString field;
    };
    const std::vector<Case> cases{
        {"user", [&](Database &db) { return db.insert(noFirstName); }, QStringLiteral("firstName")},
        {"user_device_session", [&](Database &db) { return db.insert(noInvalid); }, QStringLiteral("invalid")},
        {"attachment_blob", [&](Database &db) { return db.insert(noId); }, QStringLiteral("id")},
        {"text_message", [&](Database &db) { return db.insert(noText); }, QStringLiteral("text_")},
        {"message", [&](Database &db) { return db.insert(noReceipt); }, QStringLiteral("sentReadReceipt")},
    };
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        try {
            test::runSync(c.insert(*db));
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "insert passed";
        } catch (const InvalidDataException &e) {
            // The second check joins the heading, the bullet and the field name into one piece of
            // text, which makes the field the first failure listed, not just one of them.
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("Sorry, "))) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(QStringLiteral(" cannot be used for that because: \n• ") + c.field
                                          + QStringLiteral(": This value was required, but isn't present\n")))
                << e.text().toStdString();
        }
        // A refused insert must leave no row behind. An aggregate without GROUP BY gives one row
        // even for an empty table, so front() has something to read.
        const auto count = test::runSync(db->select(Query(QStringLiteral("SELECT count(*) AS n FROM \"%1\"").arg(QLatin1String(c.table)))));
        EXPECT_EQ(count.front().toInt(QStringLiteral("n")), 0);
    }
}

// Pins the whole failure text, which callers see as one string. Of the absent fields only
// firstName, lastName and email are listed; country, phone and the dates are absent too but do not
// count as failures.
TEST(IntegrityCheck, FullTextListsEveryFailureInColumnOrder)
{
    UsersCompanion record;
    record.id = QStringLiteral("u1");
    record.contactStatusId = ContactStatus::added;
    // Set so that the text has a secret to hide: it must appear as Value(***), which still shows
    // that the field was present.
    record.accountPickle = QStringLiteral("PICKLE-SECRET");
    try {
        $UsersTable::validateIntegrity(record, true);
        FAIL() << "check passed";
    } catch (const InvalidDataException &e) {
        EXPECT_EQ(
            e.text(),
            QStringLiteral("Sorry, UsersCompanion(id: Value(u1), firstName: Value.absent(), lastName: Value.absent(), country: "
                           "Value.absent(), email: Value.absent(), phone: Value.absent(), contactStatusId: Value(ContactStatus.added), "
                           "profilePicture: Value.absent(), accountPickle: Value(***), createdAt: Value.absent(), updatedAt: "
                           "Value.absent(), deletedAt: Value.absent(), faceData: Value.absent(), rowid: Value.absent()) cannot be used "
                           "for that because: \n"
                           "• firstName: This value was required, but isn't present\n"
                           "• lastName: This value was required, but isn't present\n"
                           "• email: This value was required, but isn't present\n"));
    }
}

// Gives the check an explicit null for a column that must not be null and for one that may be,
// both as an insert and as an update. Only email may be reported; the null in phone is allowed.
TEST(IntegrityCheck, NullInNonNullableColumnFailsOnInsertAndUpdate)
{
    // A record made of plain column values (typed records cannot even hold such a null).
    const ColumnInfo *email = $UsersTable::column(QStringLiteral("email"));
    const ColumnInfo *phone = $UsersTable::column(QStringLiteral("phone"));
    const std::vector<ColumnAssignment> record{{email, SqlValue{}}, {phone, SqlValue{}}};
    for (bool inserting : {true, false}) {
        // An insert also reports required columns that the record lacks, such as firstName, and
        // these come before email in column order. That is why the last entry is examined.
        // contactStatusId follows email and is lacking as well, but enum columns are not checked,
        // so email stays last in both rounds.
        const auto failures = $UsersTable::integrityFailures(record, inserting);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back().first, QStringLiteral("email"));
        EXPECT_EQ(failures.back().second,
                  QStringLiteral("This column is not nullable and doesn't have a default value. Null fields thus can't be inserted."));
    }
    // An SQL expression is not a bound value and passes.
    const std::vector<ColumnAssignment> expression{{email, SqlExpression{QStringLiteral("NULL"), {}}}};
    // Checked as an update because an insert would add failures for the columns left out, and the
    // list would not be empty.
    EXPECT_TRUE($UsersTable::integrityFailures(expression, false).empty());
}

// An absent enum value passes the field check and is stopped only by SQLite's NOT NULL constraint.
// Code that catches InvalidDataException alone would therefore not see this failure.
TEST(IntegrityCheck, StoredEnumsAreNotCheckedAndFailOnNotNull)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    MessagesCompanion noChannel = MessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("u1"), QStringLiteral("d1"),
                                                            QStringLiteral("c1"), false, MessageChannel::tolvicOff, MessageType::text);
    noChannel.channel = Value<MessageChannel>::absent();
    // Run on its own first, to show that the exception below comes from the statement and not from
    // the check.
    EXPECT_NO_THROW($MessagesTable::validateIntegrity(noChannel, true));
    try {
        test::runSync(db->insert(noChannel));
        FAIL() << "insert passed";
    } catch (const SqliteException &e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("NOT NULL constraint failed: message.channel"))) << e.text().toStdString();
    }
    AttachmentMessagesCompanion noDownload = AttachmentMessagesCompanion::insert(
        QStringLiteral("m1"), QStringLiteral("f.pdf"), QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("application/pdf"),
        QStringLiteral("a1"), QString(), true, true, AttachmentMessageStatus::none, AttachmentMessageStatus::success);
    noDownload.downloadStatus = Value<AttachmentMessageStatus>::absent();
    EXPECT_THROW(test::runSync(db->insert(noDownload)), SqliteException);
}

// Puts one marker value into the sensitive fields of several types and expects it in none of their
// text forms, so that logging a record or an exception does not reveal it. A new sensitive field
// needs its own line here.
TEST(TextForms, SecretsAreRedactedEverywhere)
{
    const QString secret = QStringLiteral("TOP-SECRET-VALUE");
    User user;
    user.id = QStringLiteral("u1");
    user.firstName = QStringLiteral("Ada");
    user.accountPickle = secret;
    user.faceData = secret;
    EXPECT_FALSE(user.toString().contains(secret));
    EXPECT_TRUE(user.toString().contains(QStringLiteral("accountPickle: ***")));
    EXPECT_TRUE(user.toString().contains(QStringLiteral("firstName: Ada")));
    EXPECT_TRUE(user.toString().contains(QStringLiteral("country: null")));
    // The conversion must carry the redaction over, as the companion prints its fields by itself.
    EXPECT_FALSE(user.toCompanion(false).toString().contains(secret));

    MessageToSendsCompanion send;
    send.ciphertext = secret;
    send.backupPlaintext = secret;
    AttachmentMessagesCompanion attachment;
    attachment.aesKey = secret;
    attachment.hmacKey = secret;
    TextMessagesCompanion text;
    text.text_ = secret;
    UserDeviceSessionsCompanion session;
    session.sessionPickle = secret;
    MessageToEncryptsCompanion encrypt;
    encrypt.plaintext = secret;
    // The companions are mostly empty, which does not matter here because toString does not check
    // for required fields.
    for (const QString &form : {send.toString(), attachment.toString(), text.toString(), session.toString(), encrypt.toString()})
        EXPECT_FALSE(form.contains(secret)) << form.toStdString();

    // The failure text of a write is built from the redacted form.
    try {
        // Only two fields are set, so the check is bound to fail and produces a text to search.
        $MessageToSendsTable::validateIntegrity(send, true);
        FAIL() << "check passed";
    } catch (const InvalidDataException &e) {
        EXPECT_FALSE(e.text().contains(secret));
        EXPECT_TRUE(e.text().contains(QStringLiteral("ciphertext: Value(***)")));
    }
}

// Fixes the readable form and the JSON form of a row, which treat times and enums differently.
TEST(TextForms, RowTextAndJson)
{
    Conversation conversation;
    conversation.id = QStringLiteral("c1");
    conversation.type = ConversationType::group;
    // The two times lie just either side of the epoch. The text keeps all microseconds, while JSON
    // holds whole milliseconds rounded down: 999 microseconds become 0, and one microsecond before
    // the epoch becomes -1, not 0.
    conversation.createdAt = Timestamp::fromSql(QStringLiteral("1970-01-01T00:00:00.000999Z"));
    conversation.updatedAt = Timestamp::fromSql(QStringLiteral("1969-12-31T23:59:59.999999Z"));
    EXPECT_EQ(conversation.toString(),
              QStringLiteral(
                  "Conversation(id: c1, type: ConversationType.group, title: null, logo: null, createdAt: 1970-01-01 00:00:00.000999Z, "
                  "updatedAt: 1969-12-31 23:59:59.999999Z, deletedAt: null)"));
    const auto json = conversation.toJson();
    EXPECT_EQ(json.dump(), R"({"id":"c1","type":1,"title":null,"logo":null,"createdAt":0,"updatedAt":-1,"deletedAt":null})");

    User user;
    user.contactStatusId = ContactStatus::added;
    // This enum goes into JSON as its name, whereas the conversation type above is written as the
    // number 1.
    EXPECT_EQ(user.toJson()["contactStatusId"], "ContactStatus.added");
    TextMessage text;
    // The JSON key is the field name with its underscore, so a reader that looks for "text" finds
    // nothing.
    EXPECT_TRUE(text.toJson().contains("text_"));
}

// Reads the same row twice to compare two separate objects by value, then follows nulls through
// copyWith and toCompanion.
TEST(RowValues, EqualityHashCopyAndCompanion)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    test::runSync(db->insert(UsersCompanion::insert(QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("Lovelace"),
                                                    QStringLiteral("ada@example.com"), ContactStatus::added)));
    const Query byId(QStringLiteral("SELECT * FROM \"user\" WHERE \"id\" = ?"), {QStringLiteral("u1")});
    const User a = test::runSync(db->getSingle<User>(byId));
    const User b = test::runSync(db->getSingle<User>(byId));
    EXPECT_EQ(a, b);
    // Equal rows must hash alike, or a QHash or QSet could hold the same row twice.
    EXPECT_EQ(qHash(a), qHash(b));

    UsersCompanion change;
    change.phone = QStringLiteral("+41");
    // copyWith takes over only the present fields of the change; phone is replaced and firstName
    // stays as it was.
    const User changed = a.copyWith(change);
    EXPECT_EQ(changed.phone, QStringLiteral("+41"));
    EXPECT_EQ(changed.firstName, a.firstName);
    EXPECT_NE(changed, a);

    // The flag decides what a null becomes: with true the field is absent, with false it is
    // present and holds null. The stored phone is null, so it shows both outcomes.
    const UsersCompanion absentNulls = a.toCompanion(true);
    EXPECT_FALSE(absentNulls.phone.present());
    const UsersCompanion presentNulls = a.toCompanion(false);
    ASSERT_TRUE(presentNulls.phone.present());
    EXPECT_EQ(presentNulls.phone.value(), std::nullopt);

    UsersCompanion clear;
    // Assigning nullopt makes the field present with null. Merging it therefore overrides the
    // absent profilePicture, which is how a change can ask for a value to be cleared.
    clear.profilePicture = std::nullopt;
    const UsersCompanion merged = absentNulls.copyWith(clear);
    EXPECT_TRUE(merged.profilePicture.present());
    EXPECT_EQ(merged.firstName, absentNulls.firstName);
}

} // namespace
