/*
 * Sends Olm messages between fake devices that share one key directory, and checks what the
 * manager returns, stores and refuses. Encrypting without a usable session row reserves a one-time
 * key of the peer, then saves the account pickle and a new row. Decrypting a pre-key message
 * builds the matching row on the other side and offers the server a replacement key. Many steps
 * take a new manager from the device, so the state that links them is the device's store, not a
 * manager's memory. The store's write log shows whether a refused message left a trace.
 */
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/e2ee/vodozemac_e2ee_manager.h"
#include "backend/utils/base64.h"

#include "backend/e2ee/e2ee_fakes.h"
#include "support/log_capture.h"
#include "support/olm_test_account.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QSet>

namespace tolvic {
namespace {

using test::FakeE2eeStore;
using test::FakeKeyDirectory;
using test::FakePreKeyServer;
using test::FixedPickleKeys;

// Different letters give different keys, so a pickle written under one of them cannot be opened
// under another.
QByteArray keyOf(char fill)
{
    return QByteArray(32, fill);
}

using Device = test::FakeDevice;

Device registerDevice(const std::shared_ptr<FakeKeyDirectory> &directory, const QString &id, char keyFill)
{
    return test::registerFakeDevice(directory, id, keyOf(keyFill));
}

// Runs the task and turns its outcome into text, so one comparison checks both the exception type
// and its message. E comes first in the template list so that a caller can name it while T is
// still deduced from the task.
template<typename E = TextException, typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const E &error) {
        // Handlers are tried in order, so E has to stand before the general one, which would
        // otherwise take any E derived from std::exception.
        return error.text();
    } catch (const std::exception &other) {
        // The prefix keeps an exception of another type from passing as the expected one, even
        // when its wording is the same.
        return QStringLiteral("other exception: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

// Whether the one-time key a pre-key message was made with is still in a stored account.
bool oneTimeKeyStillIn(const QString &accountPickle, const QByteArray &installationKey, const QString &senderIdentityKey,
                       const QString &preKeyMessage)
{
    // Works on its own copy of the account, so the trial below leaves the stored pickle as it was.
    // A wrong installation key throws out of the helper instead of counting as a missing key.
    LibolmAccount account = LibolmAccount::unpickle(installationKey, accountPickle.toUtf8());
    try {
        // An inbound session can be made only while the account still holds the private half of
        // the one-time key named in the message. Any other Olm error also gives false, so the
        // answer means something only for a message this account was able to read before.
        LibolmSession::createInboundFrom(account, senderIdentityKey.toUtf8(), preKeyMessage.toUtf8());
        return true;
    } catch (const OlmException &) {
        return false;
    }
}

// GoogleTest builds a new fixture for each test, so stores, servers and key queues start afresh
// every time.
class VodozemacManager : public ::testing::Test {
protected:
    // Must stay declared before the devices: members are initialised in this order, and both
    // registrations use the directory.
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();
    Device alice = registerDevice(directory, QStringLiteral("dev-alice"), 'a');
    Device bob = registerDevice(directory, QStringLiteral("dev-bob"), 'b');

    void SetUp() override
    {
        // Each side knows the other's device row, without an identity key yet.
        alice.store->deviceIdentityKeys[bob.id] = QString();
        bob.store->deviceIdentityKeys[alice.id] = QString();
    }
};

TEST_F(VodozemacManager, FreshAccountHasOneIdentityKeyAndHundredDistinctKeyTexts)
{
    // Passing nullopt instead of a pickle is the case of a device with no stored account.
    auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, alice.services()));
    const auto [identityKey, keys] = test::runSync(manager->createAccount());
    EXPECT_EQ(bytesFromBase64(identityKey).size(), 32);
    ASSERT_EQ(keys.size(), 100);
    // A set drops duplicates, so a size of 100 proves that no two key texts are equal.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 100);
    for (const auto &text : keys) {
        // A key text has one '#', and the part after it is the base64 of a 32-byte public key.
        ASSERT_EQ(text.count(QLatin1Char('#')), 1) << text.toStdString();
        EXPECT_EQ(bytesFromBase64(text.section(QLatin1Char('#'), 1)).size(), 32);
    }
    // Marks the first hundred as published. The createAccount call after it lists unpublished
    // keys, so a count of exactly 100 shows that the old ones are no longer among them.
    test::runSync(manager->publishKeys());
    EXPECT_TRUE(test::runSync(manager->createAccount()).second.size() == 100) << "only the new keys are unpublished";
    EXPECT_TRUE(alice.store->writes.isEmpty()) << "creating an account touches no storage";
}

TEST_F(VodozemacManager, PreKeyThenNormalMessagesBothWays)
{
    auto aliceManager = alice.manager();
    const EncryptionResult first = test::runSync(aliceManager->encrypt(bob.id, QStringLiteral("hello Bob \u00e9")));
    // In Olm, type 0 is a pre-key message, which carries what the receiver needs to open the
    // session, and type 1 is a normal message.
    EXPECT_EQ(first.messageType, 0);
    ASSERT_EQ(bob.server->reserveCalls.size(), 0);
    // Each device has its own server fake that records the calls made by that device. Alice
    // reserves a key of Bob's, so the call appears on her side and not on his.
    ASSERT_EQ(alice.server->reserveCalls, QStringList{bob.id});
    // One row for Bob's device under Alice's installation key, the account saved, Bob's key kept.
    ASSERT_EQ(alice.store->sessions.size(), 1u);
    const StoredSession aliceRow = alice.store->sessions.front();
    EXPECT_EQ(aliceRow.deviceId, bob.id);
    EXPECT_EQ(aliceRow.sessionId, first.sessionId);
    EXPECT_FALSE(aliceRow.invalid);
    // Opening the row with Alice's installation key proves which key it was written under, and the
    // id inside the pickle must agree with the id in the row.
    EXPECT_EQ(LibolmSession::unpickle(alice.keys.installationKey, aliceRow.sessionPickle.toUtf8()).sessionId(), first.sessionId);
    EXPECT_NO_THROW(LibolmAccount::unpickle(alice.keys.installationKey, alice.store->accountPickle->toUtf8()));
    EXPECT_EQ(alice.store->deviceIdentityKeys[bob.id], bob.identityKey);
    aliceManager->dispose();

    auto bobManager = bob.manager();
    // Bob has no session row yet, so the message itself has to open the session. This spends one
    // of his one-time keys, stores the row and records Alice's identity key.
    EXPECT_EQ(test::runSync(bobManager->decrypt(alice.id, first.sessionId, first.ciphertext, 0)), QStringLiteral("hello Bob \u00e9"));
    ASSERT_EQ(bob.store->sessions.size(), 1u);
    EXPECT_EQ(bob.store->sessions.front().sessionId, first.sessionId);
    EXPECT_EQ(bob.store->deviceIdentityKeys[alice.id], alice.identityKey);
    ASSERT_EQ(bob.server->replaceCalls.size(), 1);
    // A replacement call is logged as the sender's device id, a space and then the new key.
    EXPECT_TRUE(bob.server->replaceCalls.front().startsWith(alice.id + QLatin1Char(' ')));
    // The spent key must be gone from the saved account, not just from memory, or the same pre-key
    // message could open a second session after a restart.
    EXPECT_FALSE(oneTimeKeyStillIn(*bob.store->accountPickle, bob.keys.installationKey, alice.identityKey, first.ciphertext));
    // The replacement key went to the server and is marked published in the stored account.
    EXPECT_TRUE(LibolmAccount::unpickle(bob.keys.installationKey, bob.store->accountPickle->toUtf8()).oneTimeKeys().empty());

    const EncryptionResult reply = test::runSync(bobManager->encrypt(alice.id, QStringLiteral("hi Alice")));
    // Bob has already received a message in this session, so his side sends normal messages from
    // the start.
    EXPECT_EQ(reply.messageType, 1);
    EXPECT_EQ(reply.sessionId, first.sessionId);
    EXPECT_EQ(bob.store->sessions.size(), 1u) << "the inbound session is reused";
    bobManager->dispose();

    // This manager knows the session only from Alice's stored row. Reading Bob's reply confirms
    // the session to her, which is why her next messages change from type 0 to type 1.
    aliceManager = alice.manager();
    EXPECT_EQ(test::runSync(aliceManager->decrypt(bob.id, reply.sessionId, reply.ciphertext, 1)), QStringLiteral("hi Alice"));
    for (int i = 0; i < 3; ++i) {
        const auto next = test::runSync(aliceManager->encrypt(bob.id, QStringLiteral("again %1").arg(i)));
        EXPECT_EQ(next.messageType, 1);
        // A new manager for each message: the loop passes only if every decrypt saved the advanced
        // session for the next one to load.
        EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, next.sessionId, next.ciphertext, next.messageType)),
                  QStringLiteral("again %1").arg(i));
    }
    EXPECT_EQ(alice.store->sessions.size(), 1u);
    EXPECT_EQ(bob.store->sessions.size(), 1u);
    // The whole exchange cost a single reservation, because after the first message the stored
    // session was used again.
    EXPECT_EQ(alice.server->reserveCalls.size(), 1);
}

TEST_F(VodozemacManager, DisposedManagerRefusesAccountSteps)
{
    auto manager = alice.manager();
    manager->dispose();
    EXPECT_EQ(failureOf(manager->createAccount()), QStringLiteral("account disposed"));
    EXPECT_EQ(failureOf(manager->publishKeys()), QStringLiteral("account disposed"));
    try {
        // This call returns its value directly and is no task, so failureOf cannot be used for it.
        manager->getAccountPickle();
        ADD_FAILURE() << "getAccountPickle after dispose";
    } catch (const AccountDisposedException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("account disposed"));
    }
    // A second dispose must be harmless.
    EXPECT_NO_THROW(manager->dispose());
    // Opening a new session needs the account: refused after the reservation, nothing written.
    EXPECT_EQ(failureOf(manager->encrypt(bob.id, QStringLiteral("x"))), QStringLiteral("account disposed"));
    EXPECT_TRUE(alice.store->writes.isEmpty());
}

TEST_F(VodozemacManager, DisposedManagerStillUsesStoredSessions)
{
    // The row is written by another manager. Encrypting with an existing row needs the store and
    // the installation key but not the account, so disposal does not stop it.
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    auto manager = alice.manager();
    manager->dispose();
    const auto second = test::runSync(manager->encrypt(bob.id, QStringLiteral("two")));
    // The same id shows that the stored session was continued and no new one was opened.
    EXPECT_EQ(second.sessionId, first.sessionId);
}

TEST_F(VodozemacManager, InvalidRowsAreSkippedForEncryption)
{
    test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    // With its only row marked invalid, the device is treated as one without a session: a second
    // key is reserved and the message is of type 0 again.
    alice.store->sessions.front().invalid = true;
    const auto second = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("two")));
    EXPECT_EQ(second.messageType, 0);
    EXPECT_EQ(alice.server->reserveCalls.size(), 2);
    // The invalid row is kept and the new one is added behind it, so the fresh session is at index
    // 1.
    ASSERT_EQ(alice.store->rowsOf(bob.id).size(), 2u);
    EXPECT_NE(alice.store->sessions[1].sessionId, alice.store->sessions[0].sessionId);
    EXPECT_EQ(second.sessionId, alice.store->sessions[1].sessionId);
}

TEST_F(VodozemacManager, UnknownNormalMessageFailsAndWritesNothing)
{
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
    const auto reply = test::runSync(bob.manager()->encrypt(alice.id, QStringLiteral("normal")));
    // The rest depends on this type: a normal message cannot open a session, so without a matching
    // row there is no other way to read it.
    ASSERT_EQ(reply.messageType, 1);

    // Carol has no session with Bob at all; and Alice's row is looked up by session id.
    Device carol = registerDevice(directory, QStringLiteral("dev-carol"), 'c');
    // A copy of the log, taken beforehand, so that any write during the failed decrypt would show
    // as a difference.
    const QStringList writesBefore = carol.store->writes;
    EXPECT_EQ(failureOf(carol.manager()->decrypt(bob.id, reply.sessionId, reply.ciphertext, 1)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_EQ(carol.store->writes, writesBefore);
    EXPECT_TRUE(carol.server->replaceCalls.isEmpty());

    const QStringList aliceWrites = alice.store->writes;
    // Alice's row could read this ciphertext. The wrong session id alone makes it fail, so a
    // normal message is not tried on rows with other ids.
    EXPECT_EQ(failureOf(alice.manager()->decrypt(bob.id, QStringLiteral("other-session"), reply.ciphertext, 1)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_EQ(alice.store->writes, aliceWrites);
}

TEST_F(VodozemacManager, MismatchedIdentityKeyIsRefusedAndNothingWritten)
{
    test::OlmTestAccount mallory;
    test::OlmTestAccount other;
    // Bob has Alice's real identity key on record; Mallory claims to be Alice's device.
    bob.store->deviceIdentityKeys[alice.id] = alice.identityKey;
    // The message carries mallory's identity key, which differs from the one Bob has on record for
    // the device it is said to come from.
    const QString forged = QString::fromLatin1(mallory.encryptPreKeyMessageTo(other, "forged"));
    const QStringList writesBefore = bob.store->writes;
    const QString pickleBefore = *bob.store->accountPickle;
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("sid"), forged, 0)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_EQ(bob.store->writes, writesBefore);
    // An unchanged pickle means that the refused message cost Bob none of his one-time keys.
    EXPECT_EQ(*bob.store->accountPickle, pickleBefore);
    EXPECT_TRUE(bob.store->sessions.empty());
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
}

TEST_F(VodozemacManager, StoredIdentityKeyWithPaddingMatchesTheSameBytes)
{
    // 32 bytes are ten groups of three and two bytes over, so the unpadded text has 43 characters
    // and the padded one 44, ending in '='. Comparing the texts would call them different keys, so
    // the manager has to compare the decoded bytes.
    QString padded = QString::fromLatin1(bytesFromBase64(alice.identityKey).toBase64());
    ASSERT_TRUE(padded.endsWith(QLatin1Char('=')));
    bob.store->deviceIdentityKeys[alice.id] = padded;
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("padded")));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)), QStringLiteral("padded"));
    EXPECT_EQ(bob.store->deviceIdentityKeys[alice.id], padded) << "a stored key is never overwritten";
}

TEST_F(VodozemacManager, FirstAcceptedPreKeyMessageStoresTheSenderKeyAndGuardsLaterOnes)
{
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("hi")));
    test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
    // Bob had no key for Alice until now. The one from the first accepted message becomes the
    // record that later pre-key messages are checked against.
    ASSERT_EQ(bob.store->deviceIdentityKeys[alice.id], alice.identityKey);

    test::OlmTestAccount mallory;
    test::OlmTestAccount target;
    const QString forged = QString::fromLatin1(mallory.encryptPreKeyMessageTo(target, "forged"));
    // A new manager does the refusing, so the check works from the stored key and not from
    // something remembered.
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("other"), forged, 0)),
              QStringLiteral("Unable to decrypt this message!"));
}

TEST_F(VodozemacManager, PreKeyMessageWithoutA32ByteIdentityKeyFailsWithoutWriting)
{
    struct Case {
        const char *name;
        QByteArray fields;
    };
    // Each entry is a tag byte, a length byte and that many filler bytes: \x10 announces 16, \x20
    // announces 32 and \x21 announces 33. The lengths are consistent, so what is wrong is the
    // missing key or its size, not a truncated field.
    const Case cases[] = {
        {"no identity key", QByteArray("\x12\x20", 2) + QByteArray(32, 'k')},
        {"16-byte identity key", QByteArray("\x1a\x10", 2) + QByteArray(16, 'k')},
        {"33-byte identity key", QByteArray("\x1a\x21", 2) + QByteArray(33, 'k')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The leading \x03 is the version byte of an Olm message; the fields follow it directly.
        const QString message = QString::fromLatin1(toUnpaddedBase64(QByteArray("\x03", 1) + c.fields));
        const QString text = failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("sid"), message, 0));
        EXPECT_NE(text, QStringLiteral("no failure"));
        // The wording may differ from case to case, but the failure has to be a TextException and
        // not some other type that slipped through.
        EXPECT_FALSE(text.startsWith(QLatin1String("other exception"))) << text.toStdString();
        EXPECT_TRUE(bob.store->writes.isEmpty());
        EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
    }
}

TEST_F(VodozemacManager, FailedKeyReplacementStillReturnsPlaintext)
{
    test::LogCapture logs;
    // Only the upload of the replacement fails. The message is already decrypted by then, so the
    // manager logs the error and still returns the text.
    bob.server->failReplace = true;
    // An account whose every key is published: after the pre-key message it holds exactly the one
    // new key, still unpublished because the server refused it.
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("still readable")));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)),
              QStringLiteral("still readable"));
    EXPECT_EQ(bob.store->rowsOf(alice.id).size(), 1u);
    EXPECT_EQ(bob.server->replaceCalls.size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("Unable to replace pre-keys")));
    ASSERT_FALSE(logs.at(LogLevel::error).isEmpty());
    const auto unpublished = LibolmAccount::unpickle(bob.keys.installationKey, bob.store->accountPickle->toUtf8()).oneTimeKeys();
    ASSERT_EQ(unpublished.size(), 1u);
    // The key offered in the refused call and the one left unpublished in the account are the
    // same.
    EXPECT_TRUE(bob.server->replaceCalls.front().endsWith(unpublished.front().text()));
}

TEST_F(VodozemacManager, RepeatedPreKeyMessageIsReadByTheExistingRow)
{
    auto aliceManager = alice.manager();
    const auto first = test::runSync(aliceManager->encrypt(bob.id, QStringLiteral("one")));
    // Sent before Bob answers, so both messages carry the session setup and name the same one-time
    // key.
    const auto second = test::runSync(aliceManager->encrypt(bob.id, QStringLiteral("two")));
    ASSERT_EQ(second.messageType, 0) << "no answer yet, so still a pre-key message";
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)), QStringLiteral("one"));
    const auto replaceCalls = bob.server->replaceCalls.size();
    const QString accountBefore = *bob.store->accountPickle;
    // The first message has already spent that key, so opening another inbound session would fail.
    // The existing row has to read this one, which leaves the account and the server alone.
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, second.sessionId, second.ciphertext, 0)), QStringLiteral("two"));
    EXPECT_EQ(bob.store->sessions.size(), 1u);
    EXPECT_EQ(bob.server->replaceCalls.size(), replaceCalls);
    EXPECT_EQ(*bob.store->accountPickle, accountBefore);
}

TEST_F(VodozemacManager, FirstRowThatDecryptsIsUsedAndOnlyItsPickleChanges)
{
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
    // Taken as a copy, because the insert below may invalidate references into the row list and
    // the old pickle is compared at the end.
    const StoredSession good = bob.store->sessions.front();
    // A broken row and a stale copy of the good one come first.
    StoredSession broken = good;
    // Only the row id and the pickle change. The session id stays that of the good row, so both
    // rows are candidates for the message.
    broken.id = QStringLiteral("broken");
    broken.sessionPickle = QStringLiteral("not a pickle");
    bob.store->sessions.insert(bob.store->sessions.begin(), broken);

    test::LogCapture logs;
    const auto next = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("two")));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, next.sessionId, next.ciphertext, next.messageType)),
              QStringLiteral("two"));
    // A row that cannot be read is passed over and left as it is; the pickle of the row that did
    // decrypt has advanced.
    EXPECT_EQ(bob.store->sessions[0].sessionPickle, QStringLiteral("not a pickle"));
    EXPECT_NE(bob.store->sessions[1].sessionPickle, good.sessionPickle);
    EXPECT_TRUE(logs.contains(QStringLiteral("Tried session with id: ") + next.sessionId + QStringLiteral(", got exception.")));
}

TEST_F(VodozemacManager, ReservationFailurePropagatesUnchanged)
{
    // With Bob's queue empty there is no key left to reserve.
    directory->keys[bob.id].clear();
    QString message;
    try {
        // Caught by its own type here, since the manager must let the server's exception through
        // without wrapping it in one of its own.
        test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("x")));
    } catch (const GraphQLException &error) {
        message = error.message();
    }
    EXPECT_EQ(message, QStringLiteral("No pre-keys available for that device"));
    EXPECT_TRUE(alice.store->writes.isEmpty());
}

TEST_F(VodozemacManager, SavingWithoutSignedInUserFails)
{
    alice.store->signedIn = false;
    EXPECT_EQ(failureOf(alice.manager()->encrypt(bob.id, QStringLiteral("x"))), QStringLiteral("No logged in user"));
}

// Adds nothing to the fixture; it only gives the pickle tests a suite name of their own.
class PickleRestore : public VodozemacManager {};

TEST_F(PickleRestore, LegacyEmptyKeyAccountIsReadAndResavedUnderInstallationKey)
{
    LibolmAccount legacy = LibolmAccount::create();
    legacy.generateOneTimeKeys(5);
    const QString legacyIdentity = legacy.identityKey();
    alice.store->accountPickle = QString::fromLatin1(legacy.pickle(QByteArray()));

    auto manager = alice.manager();
    EXPECT_EQ(manager->getAccountPickle().isEmpty(), false);
    // The manager already hands out the account in the new form, although the store still holds
    // the old one.
    EXPECT_NO_THROW(LibolmAccount::unpickle(alice.keys.installationKey, manager->getAccountPickle().toUtf8()));
    // Until the next save the stored pickle stays in the legacy form.
    EXPECT_THROW(LibolmAccount::unpickle(alice.keys.installationKey, alice.store->accountPickle->toUtf8()), OlmException);

    // Encrypting to a new device saves the account, and that save moves the stored pickle to the
    // installation key.
    const auto sent = test::runSync(manager->encrypt(bob.id, QStringLiteral("from legacy")));
    const LibolmAccount resaved = LibolmAccount::unpickle(alice.keys.installationKey, alice.store->accountPickle->toUtf8());
    EXPECT_EQ(resaved.identityKey(), legacyIdentity);
    // The five keys made above survive the conversion. Opening an outbound session uses up a key
    // of Bob's and none of Alice's.
    EXPECT_EQ(resaved.oneTimeKeys().size(), 5u);
    EXPECT_THROW(LibolmAccount::unpickle(QByteArray(), alice.store->accountPickle->toUtf8()), OlmException);
    // Bob sees the legacy identity.
    bob.store->deviceIdentityKeys[alice.id] = legacyIdentity;
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, sent.sessionId, sent.ciphertext, 0)), QStringLiteral("from legacy"));
}

TEST_F(PickleRestore, StaticKeyPicklesAreReadAndResavedUnderInstallationKey)
{
    const QByteArray staticKey = keyOf('s');
    alice.keys.legacyStaticKey = staticKey;
    LibolmAccount old = LibolmAccount::create();
    const QString identity = old.identityKey();
    alice.store->accountPickle = QString::fromLatin1(old.pickle(staticKey));

    // A session stored under the static key by an older version.
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    EXPECT_EQ(LibolmAccount::unpickle(alice.keys.installationKey, alice.store->accountPickle->toUtf8()).identityKey(), identity);
    StoredSession &row = alice.store->sessions.front();
    // Puts the stored session back under the static key, so that the next encrypt meets a row in
    // the old form.
    LibolmSession session = LibolmSession::unpickle(alice.keys.installationKey, row.sessionPickle.toUtf8());
    row.sessionPickle = QString::fromLatin1(session.pickle(staticKey));

    const auto second = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("two")));
    // The same id proves that the old row was read and continued; a skipped row would have led to
    // a new session.
    EXPECT_EQ(second.sessionId, first.sessionId);
    EXPECT_NO_THROW(LibolmSession::unpickle(alice.keys.installationKey, alice.store->sessions.front().sessionPickle.toUtf8()));

    // Without the static key configured, that step is skipped and such pickles cannot be read.
    PickleKeys withoutStatic;
    withoutStatic.installationKey = alice.keys.installationKey;
    EXPECT_THROW(VodozemacE2eeManager::restoreAccount(withoutStatic, old.pickle(staticKey)), OlmException);
    EXPECT_THROW(VodozemacE2eeManager::restoreSession(withoutStatic, session.pickle(staticKey)), OlmException);
    // There is no empty-key import for sessions.
    EXPECT_THROW(VodozemacE2eeManager::restoreSession(alice.keys, session.pickle(QByteArray())), OlmException);
}

TEST_F(PickleRestore, UnreadablePickleFailsTheFactory)
{
    // The error has to reach the caller. Quietly starting a new account instead would change the
    // device's identity.
    EXPECT_THROW(test::runSync(makeE2eeManager(E2eeImpl::vodozemac, QStringLiteral("garbage"), alice.services())), OlmException);
    LibolmAccount other = LibolmAccount::create();
    // This pickle is well formed, but its key is none of those the manager is given.
    EXPECT_THROW(test::runSync(makeE2eeManager(E2eeImpl::vodozemac, QString::fromLatin1(other.pickle(keyOf('z'))), alice.services())),
                 OlmException);
}

TEST_F(PickleRestore, UnreadableSessionPickleFailsEncryptWhenItIsTheFirstValidRow)
{
    test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("one")));
    // Encryption takes the first row not marked invalid and does not move on when its pickle is
    // unreadable. Decryption differs: there a broken row is logged and the next one is tried.
    alice.store->sessions.front().sessionPickle = QStringLiteral("garbage");
    EXPECT_THROW(test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("two"))), OlmException);
}

} // namespace
} // namespace tolvic

namespace tolvic {
namespace {

// Decodes and encodes again, because toBase64 pads by default: a key of 43 characters comes back
// with 44.
QString padded(const QString &unpadded)
{
    return QString::fromLatin1(bytesFromBase64(unpadded).toBase64());
}

// The server and peers may hand out keys and bodies with base64 padding; the library reads only
// unpadded text, so they are normalised before use.
TEST_F(VodozemacManager, PaddedKeysAndBodiesAreRead)
{
    // Bob's keys as a server that pads them would hand them out.
    auto &queue = directory->keys[bob.id];
    // Pads only the part after '#'; the part before it is put back unchanged.
    for (auto &text : queue)
        text = text.section(QLatin1Char('#'), 0, 0) + QLatin1Char('#') + padded(text.section(QLatin1Char('#'), 1));
    directory->identityKeys[bob.id] = padded(bob.identityKey);

    // Bodies grow by one 16-byte block per step, so one of three steps needs padding.
    auto aliceManager = alice.manager();
    EncryptionResult first;
    QString text;
    // The texts have 11, 29 and 45 characters, which the cipher fills up to 16, 32 and 48 bytes.
    // Each step moves the body length to another remainder modulo 3, so at least one body is not a
    // multiple of 3 and needs padding.
    for (const QString &candidate : {QStringLiteral("padded keys"), QStringLiteral("padded keys, one block longer"),
                                     QStringLiteral("padded keys, two blocks longer than the first")}) {
        first = test::runSync(aliceManager->encrypt(bob.id, candidate));
        // The loop can stop at any candidate, so the text belonging to the kept ciphertext is
        // remembered with it.
        text = candidate;
        if (first.ciphertext.size() % 4 != 0)
            break;
    }
    ASSERT_NE(first.ciphertext.size() % 4, 0);
    const QString paddedBody = padded(first.ciphertext);
    ASSERT_TRUE(paddedBody.endsWith(QLatin1Char('=')));
    // Bob may get the second or third message first. That works because each unanswered message
    // still carries the session setup.
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, paddedBody, 0)), text);

    const EncryptionResult reply = test::runSync(bob.manager()->encrypt(alice.id, QStringLiteral("url-safe body")));
    QString urlSafe = reply.ciphertext;
    urlSafe.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    ASSERT_NE(urlSafe, reply.ciphertext);
    EXPECT_EQ(test::runSync(alice.manager()->decrypt(bob.id, reply.sessionId, urlSafe, 1)), QStringLiteral("url-safe body"));
}

} // namespace
} // namespace tolvic
