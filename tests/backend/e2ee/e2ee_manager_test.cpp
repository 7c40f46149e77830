/*
 * Drives the encryption manager through message exchanges between fake devices, running most cases
 * over both the libolm and the vodozemac back end. A step such as encrypt or decrypt answers an
 * outcome that holds the value, the change to store and the state lock. The test or a helper puts
 * the change into the device's store and then releases the lock, and only then can the next step
 * read that state. The devices of a test share one key directory but have a store each, and the
 * tests check what was stored by opening the pickles directly with the libolm classes. The closing
 * cases cover exchanges between the back ends, the legacy timing output and start-up.
 */
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/native/native_exceptions.h"
#include "backend/utils/base64.h"

#include "support/e2ee_fakes.h"
#include "support/log_capture.h"
#include "support/olm_test_account.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <cstdio>

#include <unistd.h>

namespace tolvic {
namespace {

using test::FakeKeyDirectory;
using test::FakePreKeyServer;
using Device = test::FakeDevice;

// Both back ends seal pickles under the one installation key of the process.
const QByteArray kInstallationKey(32, 'k');

// Turns the way a step ends into text that a test can compare. A TextException gives its bare
// text, while another std::exception gets a prefix, so a test can tell a deliberate refusal from
// an unexpected failure. Something thrown that is not a std::exception passes through to the
// caller.
QString failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const TextException &error) {
        return error.text();
    } catch (const std::exception &other) {
        return QStringLiteral("other exception: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    // A task can only be moved, but std::function needs a callable that can be copied, so the task
    // lives behind a shared pointer. The lambda moves it out when it runs and must therefore run
    // once only.
    auto shared = std::make_shared<QCoro::Task<T>>(std::move(task));
    return failureOf([shared] { test::runSync(std::move(*shared)); });
}

// Whether a step failed with the error type of the library behind `impl`.
template<typename T>
bool failsInTheLibrary(E2eeImpl impl, QCoro::Task<T> task)
{
    // The error type has to match the back end: OlmException counts for vodozemac alone and
    // NativeErrorException for libolm alone. The other back end's error, an unrelated exception
    // and a step that succeeds all give false.
    try {
        test::runSync(std::move(task));
    } catch (const OlmException &) {
        return impl == E2eeImpl::vodozemac;
    } catch (const NativeErrorException &) {
        return impl == E2eeImpl::libolm;
    } catch (...) {
        return false;
    }
    return false;
}

// Opens a separate account object from the stored pickle, so nothing done to it reaches the store.
// The device must have a stored pickle, as registration leaves it, because the optional is read
// without a check. It serves both back ends, as their pickles can both be read by the libolm class
// under the installation key.
LibolmAccount storedAccount(const Device &device)
{
    return LibolmAccount::unpickle(kInstallationKey, device.store->accountPickle->toUtf8());
}

// Whether the one-time key a pre-key message was made with is still in an account pickle.
bool oneTimeKeyStillIn(const QString &accountPickle, const QString &senderIdentityKey, const QString &preKeyMessage)
{
    // Opening an inbound session needs the private half of the one-time key, so success shows that
    // the account still has it. The attempt works on a throwaway copy, so the same pickle can be
    // asked again. Any OlmException reads as "gone", so false says something only about a message
    // that is well formed and meant for this account.
    LibolmAccount account = LibolmAccount::unpickle(kInstallationKey, accountPickle.toUtf8());
    try {
        LibolmSession::createInboundFrom(account, senderIdentityKey.toUtf8(), preKeyMessage.toUtf8());
        return true;
    } catch (const OlmException &) {
        return false;
    }
}

// Lists the keys that are not yet published, in the account's own order. Once the account's keys
// are marked published the list is empty, which the tests use to see whether a key was published.
QStringList keyTexts(const LibolmAccount &account)
{
    QStringList texts;
    for (const auto &key : account.oneTimeKeys())
        texts.append(key.text());
    return texts;
}

// The result becomes the last part of the test's name, where GoogleTest allows only letters,
// digits and underscores.
std::string backEndName(const testing::TestParamInfo<E2eeImpl> &info)
{
    return info.param == E2eeImpl::libolm ? "libolm" : "vodozemac";
}

// The manager's behaviour, the same over the in-process back end and the native bridge.
class E2eeManagerTest : public ::testing::TestWithParam<E2eeImpl> {
protected:
    // Must stay above the two devices: members are initialised in the order they are declared, and
    // registerDevice() publishes the new device's keys into this directory. Declared later, it
    // would still be unset when Alice registers.
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();
    Device alice = registerDevice(QStringLiteral("dev-alice"));
    Device bob = registerDevice(QStringLiteral("dev-bob"));

    // The entry has to exist even though it is empty. The store fills in a missing identity key
    // only where the device has a row, so without these entries the key learned from a first
    // exchange would be dropped and the tests on stored keys would find nothing.
    void SetUp() override
    {
        // Each side knows the other's device row, without an identity key yet.
        alice.store->deviceIdentityKeys[bob.id] = QString();
        bob.store->deviceIdentityKeys[alice.id] = QString();
    }

    // Registers with the back end of the current parameter, so in these tests all devices of a run
    // use the same one. Exchanges between different back ends are left to the E2eeBackEnds cases.
    Device registerDevice(const QString &id) { return test::registerFakeDevice(directory, id, kInstallationKey, GetParam()); }
    bool legacy() const { return GetParam() == E2eeImpl::libolm; }
};

// Runs each case of the fixture twice, for example as
// BackEnds/E2eeManagerTest.PreKeyThenNormalMessagesBothWays/libolm and the same name ending in
// /vodozemac.
INSTANTIATE_TEST_SUITE_P(BackEnds, E2eeManagerTest, ::testing::Values(E2eeImpl::libolm, E2eeImpl::vodozemac), backEndName);

TEST_P(E2eeManagerTest, FreshAccountAnswersTheLibrarysUnpublishedKeys)
{
    test::LogCapture logs;
    // Passing no pickle asks for a new account. Alice's services are only borrowed here, and the
    // account she registered with stays in her store untouched.
    auto manager = test::runSync(makeE2eeManager(GetParam(), std::nullopt, alice.services()));
    const auto [identityKey, keys] = test::runSync(manager->createAccount());
    EXPECT_EQ(bytesFromBase64(identityKey).size(), 32);
    ASSERT_EQ(keys.size(), 100);
    // A set drops duplicates, so a size of 100 shows that no two of the 100 key texts are equal.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 100);
    for (const auto &text : keys) {
        // A key text is "<id>#<key>". With exactly one separator, section 1 is the whole key,
        // which must decode to the 32 bytes of a Curve25519 public key.
        ASSERT_EQ(text.count(QLatin1Char('#')), 1) << text.toStdString();
        EXPECT_EQ(bytesFromBase64(text.section(QLatin1Char('#'), 1)).size(), 32);
    }
    // The same keys, in the same order, read straight from the account in the pickle.
    const LibolmAccount account = LibolmAccount::unpickle(kInstallationKey, manager->getAccountPickle().toUtf8());
    EXPECT_EQ(keys, keyTexts(account));
    EXPECT_EQ(account.identityKey(), identityKey);
    // Only the legacy manager logs the new keys.
    EXPECT_EQ(logs.contains(QStringLiteral("Identity keys: ") + identityKey + QStringLiteral(", oneTimeKeys: ")), legacy());

    // Publishing changes the account inside the manager, so the pickle is fetched anew to see it.
    // The next createAccount() call then answers 100 keys and not 200, because the first hundred
    // no longer count as unpublished.
    test::runSync(manager->publishKeys());
    EXPECT_TRUE(LibolmAccount::unpickle(kInstallationKey, manager->getAccountPickle().toUtf8()).oneTimeKeys().empty());
    EXPECT_EQ(test::runSync(manager->createAccount()).second.size(), 100) << "only the new keys are unpublished";
    EXPECT_TRUE(alice.store->writes.isEmpty()) << "creating an account touches no storage";
}

// The steps write nothing and call no server beyond the reservation: they answer the change, and
// the caller's commit is what reaches the store.
TEST_P(E2eeManagerTest, StepsAnswerTheirChangeAndWriteNothing)
{
    // Calls the manager directly, because the state between the step and its commit is what
    // matters here: the lock is held, the change is complete, and the store has not seen any of
    // it.
    auto aliceManager = alice.manager();
    E2eeOutcome<EncryptionResult> sent = test::runSync(aliceManager->encrypt(bob.id, QStringLiteral("hello Bob \u00e9")));
    EXPECT_EQ(sent.value.messageType, 0);
    EXPECT_TRUE(e2eeStateLock().isLocked()) << "the outcome holds the state lock until the commit";
    EXPECT_TRUE(alice.store->writes.isEmpty());
    ASSERT_EQ(sent.change.newSessions.size(), 1u);
    const StoredSession aliceRow = sent.change.newSessions.front();
    EXPECT_EQ(aliceRow.deviceId, bob.id);
    EXPECT_EQ(aliceRow.sessionId, sent.value.sessionId);
    EXPECT_FALSE(aliceRow.invalid);
    EXPECT_EQ(LibolmSession::unpickle(kInstallationKey, aliceRow.sessionPickle.toUtf8()).sessionId(), sent.value.sessionId);
    EXPECT_TRUE(sent.change.sessionUpdates.empty());
    ASSERT_TRUE(sent.change.identityKeyIfMissing.has_value());
    EXPECT_EQ(sent.change.identityKeyIfMissing->deviceId, bob.id);
    EXPECT_EQ(sent.change.identityKeyIfMissing->identityKey, bob.identityKey);
    ASSERT_TRUE(sent.change.accountPickle.has_value());
    EXPECT_EQ(LibolmAccount::unpickle(kInstallationKey, sent.change.accountPickle->toUtf8()).identityKey(), alice.identityKey);
    EXPECT_FALSE(sent.change.keyReplacement.has_value());
    // The change goes in before the lock is released. The other way round, a waiting step could
    // read the store without this session and open a second one.
    alice.store->apply(sent.change);
    sent.lock.release();
    EXPECT_FALSE(e2eeStateLock().isLocked());

    test::LogCapture logs;
    // Copied by value before the step, so that the later comparison would notice a decrypt that
    // wrote to the store.
    const QString bobAccountBefore = *bob.store->accountPickle;
    auto bobManager = bob.manager();
    E2eeOutcome<QString> received =
        test::runSync(bobManager->decrypt(alice.id, sent.value.sessionId, sent.value.ciphertext, sent.value.messageType));
    EXPECT_EQ(received.value, QStringLiteral("hello Bob \u00e9"));
    EXPECT_TRUE(bob.store->writes.isEmpty());
    EXPECT_EQ(*bob.store->accountPickle, bobAccountBefore);
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty()) << "the key is replaced only after the commit";
    ASSERT_EQ(received.change.newSessions.size(), 1u);
    EXPECT_EQ(received.change.newSessions.front().deviceId, alice.id);
    EXPECT_EQ(received.change.newSessions.front().sessionId, sent.value.sessionId);
    ASSERT_TRUE(received.change.identityKeyIfMissing.has_value());
    EXPECT_EQ(received.change.identityKeyIfMissing->identityKey, alice.identityKey);
    ASSERT_TRUE(received.change.accountPickle.has_value());
    // The used key leaves the account and the new one enters it in the same change.
    EXPECT_FALSE(oneTimeKeyStillIn(*received.change.accountPickle, alice.identityKey, sent.value.ciphertext));
    ASSERT_TRUE(received.change.keyReplacement.has_value());
    EXPECT_EQ(received.change.keyReplacement->reservedById, alice.id);
    const LibolmAccount changed = LibolmAccount::unpickle(kInstallationKey, received.change.accountPickle->toUtf8());
    // Registration marked Bob's first keys as published, so the only unpublished key in the
    // changed account is the replacement. The list of one therefore also shows that exactly one
    // key was made for the one that was used.
    EXPECT_EQ(keyTexts(changed), QStringList{received.change.keyReplacement->newKey});
    EXPECT_EQ(logs.contains(QStringLiteral("Input session id: ") + sent.value.sessionId + QStringLiteral(", current session id: ")),
              legacy());

    bob.store->apply(received.change);
    received.lock.release();
    // Runs after the commit, when the account holding the private half of the new key is already
    // stored. Handing the public half to the server earlier could leave others with a key that Bob
    // cannot use after a failure.
    test::runSync(bobManager->replaceUsedKey(received.change.keyReplacement));
    ASSERT_EQ(bob.server->replaceCalls, QStringList{alice.id + QLatin1Char(' ') + received.change.keyReplacement->newKey});
    EXPECT_TRUE(storedAccount(bob).oneTimeKeys().empty()) << "the replacement is marked published and stored";
    // The fake server appends a replacement to the end of the device's queue, so the newest key is
    // the last one.
    EXPECT_EQ(directory->keys[bob.id].back(), received.change.keyReplacement->newKey);
}

TEST_P(E2eeManagerTest, PreKeyThenNormalMessagesBothWays)
{
    const EncryptionResult first = alice.send(bob.id, QStringLiteral("first"));
    // Type 0 is a pre-key message, which lets the receiver open the session, and type 1 is a
    // normal one. Alice sends type 0 until she has read something from Bob, whereas Bob's reply is
    // type 1 at once, because he opened his session from her message.
    EXPECT_EQ(first.messageType, 0);
    ASSERT_EQ(alice.server->reserveCalls, QStringList{bob.id});
    EXPECT_EQ(alice.store->deviceIdentityKeys[bob.id], bob.identityKey);
    EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("first"));
    EXPECT_EQ(bob.store->deviceIdentityKeys[alice.id], alice.identityKey);

    const EncryptionResult reply = bob.send(alice.id, QStringLiteral("hi Alice"));
    EXPECT_EQ(reply.messageType, 1);
    EXPECT_EQ(reply.sessionId, first.sessionId);
    EXPECT_EQ(alice.receive(bob.id, reply), QStringLiteral("hi Alice"));
    for (int i = 0; i < 3; ++i) {
        const auto next = alice.send(bob.id, QStringLiteral("again %1").arg(i));
        EXPECT_EQ(next.messageType, 1);
        EXPECT_EQ(bob.receive(alice.id, next), QStringLiteral("again %1").arg(i));
    }
    EXPECT_EQ(alice.store->sessions.size(), 1u);
    EXPECT_EQ(bob.store->sessions.size(), 1u) << "the inbound session is reused";
    // One reservation serves the whole conversation: the later messages go over Alice's stored
    // session, and Bob's replies use the inbound session he already has.
    EXPECT_EQ(alice.server->reserveCalls.size(), 1);
    EXPECT_TRUE(bob.server->reserveCalls.isEmpty());
}

// A change that is never committed is forgotten: the same manager goes on from what is stored.
TEST_P(E2eeManagerTest, UncommittedChangeIsForgotten)
{
    const EncryptionResult first = alice.send(bob.id, QStringLiteral("kept for later"));
    auto manager = bob.manager();
    {
        // The inner block ends the outcome's life without a commit, which also frees the state
        // lock. Were it kept alive, the second decrypt below would wait for a lock that nobody
        // releases.
        E2eeOutcome<QString> dropped = test::runSync(manager->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
        EXPECT_EQ(dropped.value, QStringLiteral("kept for later"));
    }
    EXPECT_FALSE(e2eeStateLock().isLocked()) << "dropping the outcome releases the lock";
    EXPECT_TRUE(bob.store->sessions.empty());
    EXPECT_TRUE(oneTimeKeyStillIn(*bob.store->accountPickle, alice.identityKey, first.ciphertext));

    // The used key is still stored, so the message can be processed again by the same manager.
    E2eeOutcome<QString> again = test::runSync(manager->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
    EXPECT_EQ(again.value, QStringLiteral("kept for later"));
    bob.store->apply(again.change);
    again.lock.release();
    EXPECT_EQ(bob.store->sessions.size(), 1u);
    EXPECT_FALSE(oneTimeKeyStillIn(*bob.store->accountPickle, alice.identityKey, first.ciphertext));

    // An outbound session that is never stored is opened again on the next attempt.
    auto carolManager = alice.manager();
    // Carol's first session follows the same rule on the sending side. The manager used for it
    // belongs to Alice, whatever its variable is called.
    Device carol = registerDevice(QStringLiteral("dev-carol"));
    {
        auto droppedSend = test::runSync(carolManager->encrypt(carol.id, QStringLiteral("lost")));
        EXPECT_EQ(droppedSend.value.messageType, 0);
    }
    const EncryptionResult retried = test::runSync(test::encryptAndCommit(carolManager, alice.store, carol.id, QStringLiteral("sent")));
    EXPECT_EQ(retried.messageType, 0);
    // The reservation behind the lost message is not given back, so the retry takes a second key.
    // An abandoned attempt costs the receiver one one-time key but leaves no session row behind.
    EXPECT_EQ(alice.server->reserveCalls.count(carol.id), 2);
    EXPECT_EQ(alice.store->rowsOf(carol.id).size(), 1u);
    EXPECT_EQ(carol.receive(alice.id, retried), QStringLiteral("sent"));
}

// The lock is held from the read to the caller's commit: another step waits for it.
TEST_P(E2eeManagerTest, OutcomeHoldsTheStateLockUntilReleased)
{
    const EncryptionResult first = alice.send(bob.id, QStringLiteral("one"));
    // The manager is a temporary and is gone after this statement, while the lock lives on in the
    // outcome. Holding the outcome is what stops other steps, not holding the manager.
    E2eeOutcome<EncryptionResult> held = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("two")));

    bool secondDone = false;
    // Everything is passed as a parameter and nothing is captured. A coroutine copies its
    // parameters into its own frame, whereas captures would die with the lambda object at the end
    // of this statement while the task is still suspended. The flag is a reference to a local that
    // outlives the task.
    auto second = [](std::shared_ptr<E2eeManager> manager, std::shared_ptr<test::FakeE2eeStore> store, QString to,
                     bool &done) -> QCoro::Task<EncryptionResult> {
        EncryptionResult result = co_await test::encryptAndCommit(manager, store, to, QStringLiteral("three"));
        done = true;
        co_return result;
    }(alice.manager(), alice.store, bob.id, secondDone);
    // Lets the second step go as far as it can. Without the lock it would finish here, having read
    // the same session pickle as the held one, and both messages would be encrypted with the same
    // chain step.
    test::drainEvents(20);
    EXPECT_FALSE(secondDone) << "the second step read the session while the first one's change was not committed";

    // Storing the change first means the waiting step finds the session already advanced past
    // "two" when it gets the lock, so "three" takes the step after it.
    alice.store->apply(held.change);
    held.lock.release();
    const EncryptionResult third = test::runSync(std::move(second));
    EXPECT_TRUE(secondDone);
    // Each message used its own chain step: all three are read in order.
    EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("one"));
    EXPECT_EQ(bob.receive(alice.id, held.value), QStringLiteral("two"));
    EXPECT_EQ(bob.receive(alice.id, third), QStringLiteral("three"));
}

TEST_P(E2eeManagerTest, DisposedManagerRefusesAccountSteps)
{
    auto manager = alice.manager();
    manager->dispose();
    EXPECT_EQ(failureOf(manager->createAccount()), QStringLiteral("account disposed"));
    EXPECT_EQ(failureOf(manager->publishKeys()), QStringLiteral("account disposed"));
    // getAccountPickle() and dispose() are plain calls and not tasks, so they go through the
    // overload that takes a callable.
    EXPECT_EQ(failureOf([&] { manager->getAccountPickle(); }), QStringLiteral("account disposed"));
    // Disposing again: the legacy manager fails, the other one does nothing.
    EXPECT_EQ(failureOf([&] { manager->dispose(); }), legacy() ? QStringLiteral("account disposed") : QStringLiteral("no failure"));
    // Opening a new session needs the account: refused after the reservation.
    EXPECT_EQ(failureOf(manager->encrypt(bob.id, QStringLiteral("x"))), QStringLiteral("account disposed"));
    // The single call shows that the refusal comes after the server has handed out a key, so that
    // key is spent although no session came of it. The lock must be free again after the failure
    // too.
    EXPECT_EQ(alice.server->reserveCalls.size(), 1);
    EXPECT_FALSE(e2eeStateLock().isLocked());
}

TEST_P(E2eeManagerTest, DisposedManagerStillUsesStoredSessions)
{
    const auto first = alice.send(bob.id, QStringLiteral("one"));
    auto manager = alice.manager();
    // Disposing lets go of the account only. Sessions are opened from the pickles in the stored
    // rows, so encrypting for a device with a valid row still works.
    manager->dispose();
    const auto second = test::runSync(test::encryptAndCommit(manager, alice.store, bob.id, QStringLiteral("two")));
    EXPECT_EQ(second.sessionId, first.sessionId);
    // The last write is an update of the existing row, named by its row id, so neither a new
    // session nor an account pickle was saved after it.
    EXPECT_EQ(alice.store->writes.back(), QStringLiteral("saveSessionPickle ") + alice.store->sessions.front().id);
}

TEST_P(E2eeManagerTest, InvalidRowsAreSkippedForEncryption)
{
    alice.send(bob.id, QStringLiteral("one"));
    // With its only row marked invalid, Bob's device counts as having no session, so the next
    // message reserves a key and opens one. The invalid row is neither reused nor removed, which
    // is why two rows remain.
    alice.store->sessions.front().invalid = true;
    const auto second = alice.send(bob.id, QStringLiteral("two"));
    EXPECT_EQ(second.messageType, 0);
    EXPECT_EQ(alice.server->reserveCalls.size(), 2);
    ASSERT_EQ(alice.store->rowsOf(bob.id).size(), 2u);
    EXPECT_NE(alice.store->sessions[1].sessionId, alice.store->sessions[0].sessionId);
    EXPECT_EQ(second.sessionId, alice.store->sessions[1].sessionId);
}

// The session id reported for a message over a stored row: the legacy manager reports the row's
// stored id, the other the session's own.
TEST_P(E2eeManagerTest, SessionIdReportedOverAStoredRow)
{
    const auto first = alice.send(bob.id, QStringLiteral("one"));
    // Changes the id in the row but not the pickle, so the two sources of the session id disagree.
    // In an ordinary row they are equal and the difference between the back ends cannot be seen.
    alice.store->sessions.front().sessionId = QStringLiteral("stored-id");
    const auto second = alice.send(bob.id, QStringLiteral("two"));
    EXPECT_EQ(second.sessionId, legacy() ? QStringLiteral("stored-id") : first.sessionId);
}

// A batch over stored sessions as a backlog of group messages makes it (12 devices, 10 messages
// each, interleaved): every request gets a message of its own and each device reads its messages
// in the order asked, however the devices are shared out among threads.
TEST_P(E2eeManagerTest, ABatchOverManyStoredSessionsEncryptsEveryRequestInOrderPerDevice)
{
    constexpr int kDevices = 12;
    constexpr int kMessages = 10;
    std::vector<Device> receivers;
    for (int d = 0; d < kDevices; ++d) {
        receivers.push_back(registerDevice(QStringLiteral("dev-r%1").arg(d)));
        // The reference is good only for this round, since the next push_back may move the
        // vector's elements. It is taken again after each device is added.
        Device &receiver = receivers.back();
        alice.store->deviceIdentityKeys[receiver.id] = QString();
        receiver.store->deviceIdentityKeys[alice.id] = QString();
        // This exchange puts a session for the device into Alice's store, which the batch below
        // depends on. It also uses the one reservation per device that the final count expects.
        ASSERT_EQ(receiver.receive(alice.id, alice.send(receiver.id, QStringLiteral("hello"))), QStringLiteral("hello"));
    }
    const auto textOf = [](int message, const Device &to) { return QStringLiteral("message %1 to %2").arg(message).arg(to.id); };
    std::vector<EncryptionRequest> requests;
    for (int m = 0; m < kMessages; ++m) {
        for (const Device &receiver : receivers)
            requests.push_back(EncryptionRequest{receiver.id, textOf(m, receiver)});
    }

    // The outcome covers the whole batch with one change and one lock, so the change is committed
    // and the lock released once for all 120 requests.
    E2eeOutcome<std::vector<StoredSessionEncryption>> batch = test::runSync(alice.manager()->encryptWithStoredSessions(requests));
    test::runSync(alice.store->commit(batch.change));
    batch.lock.release();
    ASSERT_EQ(batch.value.size(), requests.size());
    // Ten messages move a device's session on by ten steps, but only the pickle after the last
    // step is worth storing, so 120 requests give 12 updates.
    EXPECT_EQ(batch.change.sessionUpdates.size(), std::size_t(kDevices)) << "one new pickle a device";
    for (int d = 0; d < kDevices; ++d) {
        for (int m = 0; m < kMessages; ++m) {
            // Answers keep the order of the requests, which were built message by message with all
            // devices inside each. Message 2 to device 5 is thus at 2 * 12 + 5 = 29.
            const StoredSessionEncryption &answer = batch.value[std::size_t(m * kDevices + d)];
            ASSERT_TRUE(answer.result) << "message " << m << " to device " << d;
            EXPECT_EQ(receivers[std::size_t(d)].receive(alice.id, *answer.result), textOf(m, receivers[std::size_t(d)]));
        }
    }
    EXPECT_EQ(alice.server->reserveCalls.size(), kDevices) << "the batch opened no session";
}

TEST_P(E2eeManagerTest, UnknownNormalMessageIsRefused)
{
    const auto first = alice.send(bob.id, QStringLiteral("one"));
    bob.receive(alice.id, first);
    const auto reply = bob.send(alice.id, QStringLiteral("normal"));
    // The type decides which way decrypt() goes. A pre-key message could open a session, so the
    // refusals below mean something only for a normal one.
    ASSERT_EQ(reply.messageType, 1);

    // Carol has no session with Bob at all; and Alice's row is looked up by session id.
    Device carol = registerDevice(QStringLiteral("dev-carol"));
    EXPECT_EQ(failureOf(carol.manager()->decrypt(bob.id, reply.sessionId, reply.ciphertext, 1)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_TRUE(carol.server->replaceCalls.isEmpty());
    // Alice does have a session with Bob that could read this body, but only rows with the given
    // session id are considered, so a wrong id is refused.
    EXPECT_EQ(failureOf(alice.manager()->decrypt(bob.id, QStringLiteral("other-session"), reply.ciphertext, 1)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_FALSE(e2eeStateLock().isLocked());
}

TEST_P(E2eeManagerTest, MismatchedIdentityKeyIsRefused)
{
    test::OlmTestAccount mallory;
    test::OlmTestAccount other;
    // Bob has Alice's real identity key on record; Mallory claims to be Alice's device.
    bob.store->deviceIdentityKeys[alice.id] = alice.identityKey;
    const QString forged = QString::fromLatin1(mallory.encryptPreKeyMessageTo(other, "forged"));
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("sid"), forged, 0)),
              QStringLiteral("Unable to decrypt this message!"));
    // Alice's real message with a key on record that is not hers.
    const auto first = alice.send(bob.id, QStringLiteral("hi"));
    // Here the message is genuine and Bob still has its one-time key, so only the comparison with
    // the recorded identity key can refuse it. No replacement may be sent, because no key was
    // used.
    bob.store->deviceIdentityKeys[alice.id] = QString::fromLatin1(mallory.identityKeyCurve25519());
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
}

TEST_P(E2eeManagerTest, StoredIdentityKeyWithPaddingMatchesTheSameBytes)
{
    // The 32 bytes take 43 characters without padding and 44 with one "=". The texts therefore
    // differ while the keys are equal, so the manager has to compare decoded bytes and not
    // strings.
    QString padded = QString::fromLatin1(bytesFromBase64(alice.identityKey).toBase64());
    ASSERT_TRUE(padded.endsWith(QLatin1Char('=')));
    bob.store->deviceIdentityKeys[alice.id] = padded;
    const auto first = alice.send(bob.id, QStringLiteral("padded"));
    EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("padded"));
    EXPECT_EQ(bob.store->deviceIdentityKeys[alice.id], padded) << "a stored key is never overwritten";
}

TEST_P(E2eeManagerTest, FirstAcceptedPreKeyMessageStoresTheSenderKeyAndGuardsLaterOnes)
{
    const auto first = alice.send(bob.id, QStringLiteral("hi"));
    bob.receive(alice.id, first);
    // Accepting the first message fills the empty identity key of Alice's row. From then on the
    // row is the reference, and a pre-key message made with another identity is refused.
    ASSERT_EQ(bob.store->deviceIdentityKeys[alice.id], alice.identityKey);

    test::OlmTestAccount mallory;
    test::OlmTestAccount target;
    const QString forged = QString::fromLatin1(mallory.encryptPreKeyMessageTo(target, "forged"));
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("other"), forged, 0)),
              QStringLiteral("Unable to decrypt this message!"));
}

TEST_P(E2eeManagerTest, PreKeyMessageWithoutA32ByteIdentityKeyIsRefused)
{
    struct Case {
        const char *name;
        QByteArray fields;
    };
    const Case cases[] = {
        {"no identity key", QByteArray("\x12\x20", 2) + QByteArray(32, 'k')},
        {"16-byte identity key", QByteArray("\x1a\x10", 2) + QByteArray(16, 'k')},
        {"33-byte identity key", QByteArray("\x1a\x21", 2) + QByteArray(33, 'k')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = QString::fromLatin1(toUnpaddedBase64(QByteArray("\x03", 1) + c.fields));
        const QString text = failureOf(bob.manager()->decrypt(alice.id, QStringLiteral("sid"), message, 0));
        EXPECT_NE(text, QStringLiteral("no failure"));
        // failureOf() adds this prefix to whatever is not a TextException. The exact wording is
        // left open, but the refusal must be an error of that kind and not, say, a range error
        // from reading the fields.
        EXPECT_FALSE(text.startsWith(QLatin1String("other exception"))) << text.toStdString();
        EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
    }
}

TEST_P(E2eeManagerTest, FailedKeyReplacementStillReturnsPlaintext)
{
    test::LogCapture logs;
    // The fake server records the call before it throws, so the attempt can still be counted and
    // its key read below.
    bob.server->failReplace = true;
    // An account whose every key is published: after the pre-key message it holds exactly the one
    // new key, still unpublished because the server refused it.
    const auto first = alice.send(bob.id, QStringLiteral("still readable"));
    // The message survives because it is committed before the replacement is tried. The failure is
    // logged and does not reach the reader.
    EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("still readable"));
    EXPECT_EQ(bob.store->rowsOf(alice.id).size(), 1u);
    EXPECT_EQ(bob.server->replaceCalls.size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("Unable to replace pre-keys")));
    ASSERT_FALSE(logs.at(LogLevel::error).isEmpty());
    const auto unpublished = storedAccount(bob).oneTimeKeys();
    ASSERT_EQ(unpublished.size(), 1u);
    // Calls are recorded as "<reservedById> <newKey>", so comparing the end checks that the key
    // offered to the server is the very one left unpublished in the account.
    EXPECT_TRUE(bob.server->replaceCalls.front().endsWith(unpublished.front().text()));
}

TEST_P(E2eeManagerTest, RepeatedPreKeyMessageIsReadByTheExistingRow)
{
    auto aliceManager = alice.manager();
    const auto first = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("one")));
    const auto second = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("two")));
    ASSERT_EQ(second.messageType, 0) << "no answer yet, so still a pre-key message";
    EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("one"));

    // Bob already has a row with this session id, so the message is read over it although it is of
    // the pre-key type. No one-time key is used, so the account does not change, no replacement is
    // due, and the change is a single update of that row.
    E2eeOutcome<QString> repeated = test::runSync(bob.manager()->decrypt(alice.id, second.sessionId, second.ciphertext, 0));
    EXPECT_EQ(repeated.value, QStringLiteral("two"));
    EXPECT_TRUE(repeated.change.newSessions.empty());
    EXPECT_FALSE(repeated.change.accountPickle.has_value());
    EXPECT_FALSE(repeated.change.keyReplacement.has_value());
    ASSERT_EQ(repeated.change.sessionUpdates.size(), 1u);
    EXPECT_EQ(repeated.change.sessionUpdates.front().id, bob.store->sessions.front().id);
}

// A batch reads each message as decrypt() would once the changes before it are committed: two
// new inbound sessions (the second account change keeps the first one's used key out), later
// messages over a session the batch opened, and an unreadable message answered alone. Committed in
// order, the changes leave the state a message-by-message receiver would have.
TEST_P(E2eeManagerTest, ABatchReadsEachMessageAsIfTheOnesBeforeItWereCommitted)
{
    Device carol = registerDevice(QStringLiteral("dev-carol"));
    bob.store->deviceIdentityKeys[carol.id] = QString();
    auto aliceManager = alice.manager();
    const auto first = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("one")));
    const auto second = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("two")));
    const auto fromCarol = carol.send(bob.id, QStringLiteral("from carol"));
    const auto third = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("three")));
    // The order matters. The first entry opens the session that the second and last ones use, the
    // unreadable one sits in the middle to show that the rest go on, and Carol's opens another
    // session on the already changed account.
    const std::vector<DecryptionRequest> requests{
        {alice.id, first.sessionId, first.ciphertext, first.messageType},
        {alice.id, second.sessionId, second.ciphertext, second.messageType},
        {alice.id, QStringLiteral("no-such-session"), QStringLiteral("bm90IGFuIG9sbSBtZXNzYWdl"), 1},
        {carol.id, fromCarol.sessionId, fromCarol.ciphertext, fromCarol.messageType},
        {alice.id, third.sessionId, third.ciphertext, third.messageType},
    };

    E2eeOutcome<std::vector<BatchDecryption>> batch = test::runSync(bob.manager()->decryptBatch(requests));
    EXPECT_TRUE(e2eeStateLock().isLocked());
    // The batch's own change stays empty, since each answer carries its own. The caller can then
    // commit message by message while the one lock covers them all.
    EXPECT_FALSE(batch.change.touchesDatabase());
    ASSERT_EQ(batch.value.size(), 5u);
    const std::vector<std::optional<QString>> plaintexts{QStringLiteral("one"), QStringLiteral("two"), std::nullopt,
                                                         QStringLiteral("from carol"), QStringLiteral("three")};
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.value[i].plaintext, plaintexts[i]);
        EXPECT_EQ(bool(batch.value[i].error), !plaintexts[i].has_value());
    }
    const BatchDecryption &opened = batch.value[0];
    ASSERT_EQ(opened.change.newSessions.size(), 1u);
    EXPECT_TRUE(opened.change.accountPickle.has_value());
    EXPECT_TRUE(opened.change.keyReplacement.has_value());
    // Entries 1 and 4 are "two" and "three". They update the row that entry 0 creates, by its id,
    // before that row is in any store, so an update applied ahead of the insert would find no row
    // to change.
    for (const std::size_t later : {std::size_t(1), std::size_t(4)}) {
        const E2eeStateChange &change = batch.value[later].change;
        EXPECT_TRUE(change.newSessions.empty());
        EXPECT_FALSE(change.accountPickle.has_value());
        ASSERT_EQ(change.sessionUpdates.size(), 1u);
        EXPECT_EQ(change.sessionUpdates.front().id, opened.change.newSessions.front().id);
    }
    EXPECT_FALSE(batch.value[2].change.touchesDatabase());
    ASSERT_EQ(batch.value[3].change.newSessions.size(), 1u);
    EXPECT_TRUE(batch.value[3].change.keyReplacement.has_value());

    // Applied in the order of the batch. Carol's account pickle is written over the one from entry
    // 0, so it must already lack the key used there, and the two checks on used keys below confirm
    // that it does.
    for (const BatchDecryption &entry : batch.value)
        bob.store->apply(entry.change);
    batch.lock.release();
    EXPECT_EQ(bob.store->sessions.size(), 2u);
    EXPECT_FALSE(oneTimeKeyStillIn(*bob.store->accountPickle, alice.identityKey, first.ciphertext));
    EXPECT_FALSE(oneTimeKeyStillIn(*bob.store->accountPickle, carol.identityKey, fromCarol.ciphertext));
    EXPECT_EQ(bob.store->deviceIdentityKeys[carol.id], carol.identityKey);
    // The stored session is past the third message: the next one is read, the third is not again.
    const auto fourth = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, QStringLiteral("four")));
    EXPECT_EQ(bob.receive(alice.id, fourth), QStringLiteral("four"));
    // Reading a message uses up its key in the session, so the same ciphertext cannot be read a
    // second time. This shows that the stored pickle includes the batch's last step.
    EXPECT_NE(failureOf(bob.manager()->decrypt(alice.id, third.sessionId, third.ciphertext, third.messageType)),
              QStringLiteral("no failure"));
}

TEST_P(E2eeManagerTest, FirstRowThatDecryptsIsUsedAndOnlyItsPickleChanges)
{
    const auto first = alice.send(bob.id, QStringLiteral("one"));
    bob.receive(alice.id, first);
    // Taken as a copy, because inserting into the vector below shifts its elements and a reference
    // would no longer name this row.
    const StoredSession good = bob.store->sessions.front();
    // A broken row comes first.
    StoredSession broken = good;
    // The copy keeps the device and session ids, so the lookup returns both rows with the
    // unreadable one first. Its own row id lets the test tell which of the two was updated.
    broken.id = QStringLiteral("broken");
    broken.sessionPickle = QStringLiteral("not a pickle");
    bob.store->sessions.insert(bob.store->sessions.begin(), broken);

    test::LogCapture logs;
    const auto next = alice.send(bob.id, QStringLiteral("two"));
    E2eeOutcome<QString> received = test::runSync(bob.manager()->decrypt(alice.id, next.sessionId, next.ciphertext, next.messageType));
    EXPECT_EQ(received.value, QStringLiteral("two"));
    ASSERT_EQ(received.change.sessionUpdates.size(), 1u);
    EXPECT_EQ(received.change.sessionUpdates.front().id, good.id);
    EXPECT_NE(received.change.sessionUpdates.front().sessionPickle, good.sessionPickle);
    EXPECT_TRUE(logs.contains(QStringLiteral("Tried session with id: ") + next.sessionId + QStringLiteral(", got exception.")));
}

TEST_P(E2eeManagerTest, ReservationFailurePropagatesUnchanged)
{
    directory->keys[bob.id].clear();
    QString message;
    // Catches the exact type, because the server's error must reach the caller as it was thrown.
    // With no failure the message stays empty, and another type escapes and fails the test.
    try {
        test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("x")));
    } catch (const GraphQLException &error) {
        message = error.message();
    }
    EXPECT_EQ(message, QStringLiteral("No pre-keys available for that device"));
    EXPECT_FALSE(e2eeStateLock().isLocked());
}

QString padded(const QString &unpadded)
{
    return QString::fromLatin1(bytesFromBase64(unpadded).toBase64());
}

// The server and peers may hand out keys and bodies with base64 padding; the libraries read only
// unpadded text, so they are normalised before use.
TEST_P(E2eeManagerTest, PaddedKeysAndBodiesAreRead)
{
    // Pads the part after "#" only and leaves the key id as it is. The queue is taken by
    // reference, so the server hands out the padded texts.
    auto &queue = directory->keys[bob.id];
    for (auto &text : queue)
        text = text.section(QLatin1Char('#'), 0, 0) + QLatin1Char('#') + padded(text.section(QLatin1Char('#'), 1));
    directory->identityKeys[bob.id] = padded(bob.identityKey);

    // Bodies grow by one 16-byte block per step, so one of three steps needs padding.
    auto aliceManager = alice.manager();
    EncryptionResult first;
    QString text;
    // Base64 needs no padding when the byte count is a multiple of 3. As 16 leaves remainder 1,
    // sizes n, n + 16 and n + 32 have three different remainders, so the loop finds a body to pad
    // by the second candidate at the latest. Bob never gets the skipped one, which Olm allows for.
    for (const QString &candidate : {QStringLiteral("padded keys"), QStringLiteral("padded keys, one block longer"),
                                     QStringLiteral("padded keys, two blocks longer than the first")}) {
        first = test::runSync(test::encryptAndCommit(aliceManager, alice.store, bob.id, candidate));
        text = candidate;
        if (first.ciphertext.size() % 4 != 0)
            break;
    }
    ASSERT_NE(first.ciphertext.size() % 4, 0);
    EncryptionResult paddedFirst = first;
    paddedFirst.ciphertext = padded(first.ciphertext);
    ASSERT_TRUE(paddedFirst.ciphertext.endsWith(QLatin1Char('=')));
    EXPECT_EQ(bob.receive(alice.id, paddedFirst), text);

    // A body without "+" or "/" reads the same in both alphabets: send until one has them.
    EncryptionResult reply;
    // Each reply is a new ciphertext, so another try may contain one of the two characters. The
    // limit of 20 keeps the loop finite, and the check further down fails if none turned up. Alice
    // reads only the last reply and skips those before it.
    for (int i = 0; i < 20 && !reply.ciphertext.contains(QRegularExpression(QStringLiteral("[+/]"))); ++i)
        reply = bob.send(alice.id, QStringLiteral("url-safe body"));
    const QString original = reply.ciphertext;
    reply.ciphertext.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    ASSERT_NE(reply.ciphertext, original);
    EXPECT_EQ(alice.receive(bob.id, reply), QStringLiteral("url-safe body"));
}

TEST_P(E2eeManagerTest, UnreadablePicklesFailInTheLibrary)
{
    // An account pickle: the factory fails.
    EXPECT_TRUE(failsInTheLibrary(GetParam(), makeE2eeManager(GetParam(), QStringLiteral("garbage"), alice.services())));
    // This pickle is well formed but sealed under another key, unlike the garbage text above. It
    // too has to fail in the library rather than lead to a new account.
    LibolmAccount other = LibolmAccount::create();
    EXPECT_TRUE(failsInTheLibrary(GetParam(),
                                  makeE2eeManager(GetParam(), QString::fromLatin1(other.pickle(QByteArray(32, 'z'))), alice.services())));
    // The session pickle of the first valid row: encrypt fails.
    alice.send(bob.id, QStringLiteral("one"));
    // The row is still marked valid, so encrypt() takes it and passes the failure on instead of
    // opening a new session. Decryption differs: it moves on to the next row.
    alice.store->sessions.front().sessionPickle = QStringLiteral("garbage");
    EXPECT_TRUE(failsInTheLibrary(GetParam(), alice.manager()->encrypt(bob.id, QStringLiteral("two"))));
    EXPECT_FALSE(e2eeStateLock().isLocked());
}

TEST_P(E2eeManagerTest, InstallationKeyOfAnotherLengthIsRefused)
{
    for (const int length : {0, 16, 33}) {
        SCOPED_TRACE(length);
        PickleKeys keys;
        keys.installationKey = QByteArray(length, 'k');
        const auto services = test::fixedServices(alice.store, alice.server, keys, alice.scope);
        EXPECT_THROW(test::runSync(makeE2eeManager(GetParam(), std::nullopt, services)), OlmException);
    }
    // Works on a copy, so Alice's own services keep their scope. A missing scope is reported as a
    // wrong argument and not as an Olm failure.
    E2eeServices incomplete = alice.services();
    incomplete.scope.reset();
    EXPECT_THROW(test::runSync(makeE2eeManager(GetParam(), std::nullopt, incomplete)), std::invalid_argument);
}

// Once the sign-in's scope is closed no step runs: not before it starts, not after the server
// answered a reservation that was pending when the scope closed.
TEST_P(E2eeManagerTest, ClosedScopeStopsEveryStep)
{
    const auto first = alice.send(bob.id, QStringLiteral("one"));
    // The gate holds the server's answer back, so the scope can be closed at a known moment while
    // a reservation is pending.
    auto gate = std::make_shared<test::Gate>();
    alice.server->reserveGate = gate;
    Device carol = registerDevice(QStringLiteral("dev-carol"));

    auto manager = alice.manager();
    auto stalled = manager->encrypt(carol.id, QStringLiteral("to carol"));
    // Waits until the step has really reached the server. Closing the scope earlier would stop the
    // step at its start, which is the case checked further down.
    ASSERT_TRUE(test::processEventsUntil([&] { return gate->waiting() == 1; }));
    test::runSync(alice.scope->close());
    gate->open();
    EXPECT_THROW(test::runSync(std::move(stalled)), ScopeClosedException);

    // Bob's session is already stored, so this step would need no server call. It is refused all
    // the same, as the scope is checked before a step begins.
    EXPECT_THROW(test::runSync(manager->encrypt(bob.id, QStringLiteral("two"))), ScopeClosedException);
    EXPECT_THROW(test::runSync(manager->decrypt(bob.id, first.sessionId, first.ciphertext, 0)), ScopeClosedException);
    // The values need not be real: the step has to stop before the server sees them, which the
    // empty list of replace calls confirms.
    OneTimeKeyReplacement replacement;
    replacement.reservedById = bob.id;
    replacement.newKey = QStringLiteral("id#key");
    EXPECT_THROW(test::runSync(manager->replaceUsedKey(replacement)), ScopeClosedException);
    EXPECT_THROW(test::runSync(makeE2eeManager(GetParam(), alice.store->accountPickle, alice.services())), ScopeClosedException);
    EXPECT_TRUE(alice.store->rowsOf(carol.id).empty());
    EXPECT_TRUE(alice.server->replaceCalls.isEmpty());
    EXPECT_FALSE(e2eeStateLock().isLocked());
}

// Messages between the two back ends, both ways: the legacy manager through the native bridge
// and the in-process one speak the same Olm.
TEST(E2eeBackEnds, ExchangeAcrossBackEnds)
{
    struct Pair {
        E2eeImpl sender;
        E2eeImpl receiver;
    };
    const Pair pairs[] = {{E2eeImpl::libolm, E2eeImpl::vodozemac}, {E2eeImpl::vodozemac, E2eeImpl::libolm}};
    auto directory = std::make_shared<FakeKeyDirectory>();
    // Both rounds share one directory, so the number keeps their device ids apart, as in "alice-1"
    // and "alice-2". With repeated ids the second round's keys would queue behind those left from
    // the first, and a sender would get a key of the wrong account.
    int round = 0;
    for (const auto &pair : pairs) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(pair.sender) << " -> " << static_cast<int>(pair.receiver));
        ++round;
        Device alice = test::registerFakeDevice(directory, QStringLiteral("alice-%1").arg(round), kInstallationKey, pair.sender);
        Device bob = test::registerFakeDevice(directory, QStringLiteral("bob-%1").arg(round), kInstallationKey, pair.receiver);
        const EncryptionResult first = alice.send(bob.id, QStringLiteral("hello \u00fc"));
        EXPECT_EQ(first.messageType, 0);
        EXPECT_EQ(bob.receive(alice.id, first), QStringLiteral("hello \u00fc"));
        const EncryptionResult reply = bob.send(alice.id, QStringLiteral("reply"));
        EXPECT_EQ(reply.messageType, 1);
        EXPECT_EQ(alice.receive(bob.id, reply), QStringLiteral("reply"));
        const EncryptionResult next = alice.send(bob.id, QStringLiteral("next"));
        EXPECT_EQ(next.messageType, 1);
        EXPECT_EQ(bob.receive(alice.id, next), QStringLiteral("next"));
    }
}

// The process's standard output goes to a file while alive, through a fully buffered stream.
class StandardOutputToFile {
public:
    // Standard output is flushed before the switch so that text already buffered goes to the real
    // output and not into the file. Full buffering then makes sure that a newline alone does not
    // write anything, so only an explicit flush or a full buffer reaches the file.
    StandardOutputToFile()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
    ~StandardOutputToFile()
    {
        // Flushes while the descriptor still points at the file, otherwise the rest of the buffer
        // would appear on the real output. Afterwards the buffering is set by what the output is:
        // by line for a terminal, full for anything else.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        std::setvbuf(stdout, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    }
    // What reached the file so far (nothing is flushed here).
    QByteArray written() const
    {
        // Opens the file a second time to get a read position of its own. The descriptor behind
        // the standard output shares its position with m_file, so reading through that object
        // would move the place where the next output is written.
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private:
    QTemporaryFile m_file;
    // A duplicate of the real standard output, owned by this object from construction until the
    // destructor restores and closes it.
    int m_saved = -1;
};

// The legacy back end reports each native call's time on the standard output; the line is pushed
// out at once only while the log level asks for debug lines, otherwise it waits in the stream's
// buffer (no write per encryption).
TEST(E2eeBackEnds, LegacyTimingLineIsFlushedAtOnceOnlyAtDebugLevel)
{
    auto directory = std::make_shared<FakeKeyDirectory>();
    Device alice = test::registerFakeDevice(directory, QStringLiteral("alice-timing"), kInstallationKey, E2eeImpl::libolm);
    Device bob = test::registerFakeDevice(directory, QStringLiteral("bob-timing"), kInstallationKey, E2eeImpl::libolm);
    // Sets up the session beforehand, so the timed sends only encrypt over a stored row. The
    // pattern below accepts exactly one timing line, and opening a session would mean further
    // native calls.
    bob.receive(alice.id, alice.send(bob.id, QStringLiteral("first")));
    const LogLevel previous = Logger::level();
    const QRegularExpression oneLine(QStringLiteral("^Executed in \\d+ ms\n$"));
    struct Case {
        LogLevel level;
        bool atOnce;
    };
    for (const Case &c :
         {Case{LogLevel::off, false}, Case{LogLevel::info, false}, Case{LogLevel::debug, true}, Case{LogLevel::trace, true}}) {
        SCOPED_TRACE(static_cast<int>(c.level));
        // Made anew for each level, so each case starts with an empty file and the real output is
        // back before the next one.
        StandardOutputToFile output;
        Logger::setLevel(c.level);
        const EncryptionResult sent = alice.send(bob.id, QStringLiteral("timed"));
        // Read before the flush, so it holds only what the back end pushed out by itself. The
        // level is then put back and the flush brings out the rest: at info the first reading is
        // empty and the second has the line, at debug both are the same.
        const QByteArray atOnce = output.written();
        Logger::setLevel(previous);
        std::fflush(stdout);
        const QByteArray all = output.written();
        EXPECT_TRUE(oneLine.match(QString::fromUtf8(all)).hasMatch()) << all.constData();
        EXPECT_EQ(atOnce, c.atOnce ? all : QByteArray());
        EXPECT_EQ(bob.receive(alice.id, sent), QStringLiteral("timed"));
    }
}

TEST(E2eeBackEnds, LegacyAccountIsRestoredByTheVodozemacManagerAndResavedUnderTheInstallationKey)
{
    auto directory = std::make_shared<FakeKeyDirectory>();
    Device legacy = test::registerFakeDevice(directory, QStringLiteral("dev-legacy"), kInstallationKey, E2eeImpl::libolm);
    Device peer = test::registerFakeDevice(directory, QStringLiteral("dev-peer"), kInstallationKey, E2eeImpl::vodozemac);

    // The configuration moves this device to the vodozemac back end.
    auto manager = legacy.manager(E2eeImpl::vodozemac);
    // On a restored account createAccount() answers the identity it already has. This manager is
    // then disposed of without saving, so the send below starts again from the pickle that the
    // legacy back end wrote.
    EXPECT_EQ(test::runSync(manager->createAccount()).first, legacy.identityKey);
    manager->dispose();

    const EncryptionResult sent = legacy.send(peer.id, QStringLiteral("moved"), E2eeImpl::vodozemac);
    EXPECT_TRUE(legacy.store->writes.contains(QStringLiteral("saveAccountPickle"))) << "the first new session saves the account";
    EXPECT_EQ(LibolmAccount::unpickle(kInstallationKey, legacy.store->accountPickle->toUtf8()).identityKey(), legacy.identityKey);
    // ... and the legacy manager still reads what was saved.
    EXPECT_EQ(test::runSync(legacy.manager(E2eeImpl::libolm)->createAccount()).first, legacy.identityKey);
    EXPECT_EQ(peer.receive(legacy.id, sent), QStringLiteral("moved"));
}

TEST(E2eeStartUp, OlmInitBeforeTheBridgeLogsAndSwallowsItsFailure)
{
    // Whether the bridge is running is a state of the whole process, so an earlier test may have
    // started it. The failure expected here can then no longer happen, and the case is skipped.
    if (NativeBridge::isInitialized())
        GTEST_SKIP() << "the bridge of this process is already started (run this case on its own, as ctest does)";
    test::LogCapture logs;
    EXPECT_NO_THROW(test::runSync(olmInit()));
    ASSERT_EQ(logs.at(LogLevel::error).size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("not initialised")));
}

TEST(E2eeStartUp, InitialisersSucceedOnceTheBridgeRuns)
{
    test::startNativeBridgeOnce();
    // Starts capturing after the bridge is up, so that nothing logged during its start is counted
    // in the exact number of debug lines below.
    test::LogCapture logs;
    EXPECT_NO_THROW(test::runSync(olmInit()));
    EXPECT_NO_THROW(test::runSync(vodozemacInit()));
    EXPECT_TRUE(logs.at(LogLevel::error).isEmpty());
    ASSERT_EQ(logs.at(LogLevel::debug).size(), 1);
    EXPECT_EQ(logs.at(LogLevel::debug).front().message, QStringLiteral("Vodozemac initialized"));
}

} // namespace
} // namespace tolvic
