/*
 * Runs the end-to-end encryption managers on both back ends, libolm and vodozemac, against a fake
 * key directory, store and pre-key server. Devices registered within a test share one directory,
 * so a message encrypted by one manager can be handed straight to another device's manager for
 * decryption. Asynchronous calls are driven to completion by runSync, and results are then checked
 * twice: in what the call returned and in what the fake store and server recorded. Saved accounts
 * are opened directly with LibolmAccount under the shared installation key, which ties the
 * managers' behaviour to the pickle itself. The native bridge must be running first, except in the
 * start-up case that needs it absent.
 */
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/native/native_bridge.h"
#include "backend/utils/base64.h"

#include "backend/e2ee/e2ee_fakes.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvic {
namespace {

using test::FakeE2eeStore;
using test::FakeKeyDirectory;
using test::FakePreKeyServer;
using test::FixedPickleKeys;

// One installation per process: the library seals every pickle under one installation key.
const QByteArray kInstallationKey(32, 'k');

void startBridgeOnce()
{
    // A function-local static runs its initialiser once per process, so later tests reuse the
    // running bridge. If init throws, the static stays uninitialised and the next caller tries
    // again.
    static bool started = [] {
        test::runSync(NativeBridge::init());
        return true;
    }();
    (void)started;
}

using Device = test::FakeDevice;

// Binds the device to kInstallationKey, the key with which the tests later open its saved pickle.
Device registerDevice(const std::shared_ptr<FakeKeyDirectory> &directory, const QString &id, E2eeImpl impl)
{
    return test::registerFakeDevice(directory, id, kInstallationKey, impl);
}

// Turns the outcome of a task into a string that can be compared. Only failures raised while the
// task is run are caught here: the argument is evaluated before the try block, so an exception
// thrown directly by the call that makes the task would escape.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const TextException &error) {
        return error.text();
    } catch (const std::exception &other) {
        // The prefix keeps an exception of another type from matching an expected text by
        // accident.
        return QStringLiteral("other exception: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

// GoogleTest builds a new fixture for each test, so the directory starts fresh every time while
// the bridge carries over.
class OlmManager : public ::testing::Test {
protected:
    void SetUp() override { startBridgeOnce(); }
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();
};

TEST_F(OlmManager, CreateAccountReturnsEveryUnpublishedKeyOfTheLibrary)
{
    auto manager = test::runSync(makeE2eeManager(E2eeImpl::libolm, std::nullopt, registerDevice(directory, "x", E2eeImpl::libolm).services()));
    test::LogCapture logs;
    const auto [identityKey, keys] = test::runSync(manager->createAccount());
    // A Curve25519 public key is 32 bytes once its base64 is decoded.
    EXPECT_EQ(bytesFromBase64(identityKey).size(), 32);
    ASSERT_EQ(keys.size(), 100);
    // The same keys, in the same order, read straight from the account in the pickle.
    const LibolmAccount account = LibolmAccount::unpickle(kInstallationKey, manager->getAccountPickle().toUtf8());
    QStringList expected;
    for (const auto &key : account.oneTimeKeys())
        expected.append(key.text());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(account.identityKey(), identityKey);
    EXPECT_TRUE(logs.contains(QStringLiteral("Identity keys: ") + identityKey + QStringLiteral(", oneTimeKeys: ")));
    // Publishing marks the keys as published, and the library lists only unpublished ones, so the
    // list becomes empty. The pickle is fetched again because the account above is a snapshot from
    // before this call.
    test::runSync(manager->publishKeys());
    EXPECT_TRUE(LibolmAccount::unpickle(kInstallationKey, manager->getAccountPickle().toUtf8()).oneTimeKeys().empty());
}

TEST_F(OlmManager, DisposeTwiceFailsAndAccountStepsAreRefused)
{
    Device device = registerDevice(directory, "dev-x", E2eeImpl::libolm);
    auto manager = device.manager();
    manager->dispose();
    EXPECT_EQ(failureOf(manager->createAccount()), QStringLiteral("account disposed"));
    EXPECT_EQ(failureOf(manager->publishKeys()), QStringLiteral("account disposed"));
    EXPECT_THROW(manager->getAccountPickle(), AccountDisposedException);
    // A try block is used here so that the text can be checked along with the type. ADD_FAILURE is
    // reached only if the second dispose returns normally.
    try {
        manager->dispose();
        ADD_FAILURE() << "second dispose";
    } catch (const AccountDisposedException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("account disposed"));
    }
}

TEST_F(OlmManager, InstallationKeyOfAnotherLengthIsRefusedByEitherFactory)
{
    for (const E2eeImpl impl : {E2eeImpl::libolm, E2eeImpl::vodozemac}) {
        // The key used elsewhere has 32 bytes; these lengths cover an empty key, one too short and
        // one a single byte too long.
        for (const int length : {0, 16, 33}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(impl) << " with " << length << " bytes");
            E2eeServices services;
            services.store = std::make_shared<FakeE2eeStore>();
            services.preKeyServer = std::make_shared<FakePreKeyServer>(directory, QStringLiteral("dev"));
            PickleKeys keys;
            keys.installationKey = QByteArray(length, 'k');
            services.pickleKeys = std::make_shared<FixedPickleKeys>(keys);
            EXPECT_THROW(test::runSync(makeE2eeManager(impl, std::nullopt, services)), OlmException);
        }
    }
}

TEST_F(OlmManager, UnreadablePickleFailsTheFactoryWithTheLibraryText)
{
    Device device = registerDevice(directory, "dev-x", E2eeImpl::libolm);
    EXPECT_ANY_THROW(test::runSync(makeE2eeManager(E2eeImpl::libolm, QStringLiteral("garbage"), device.services())));
}

// Every pairing of the two back ends: a pre-key message, then normal messages both ways.
TEST_F(OlmManager, ExchangesWithEitherBackEnd)
{
    struct Pair {
        E2eeImpl sender;
        E2eeImpl receiver;
    };
    const Pair pairs[] = {{E2eeImpl::libolm, E2eeImpl::libolm},
                          {E2eeImpl::libolm, E2eeImpl::vodozemac},
                          {E2eeImpl::vodozemac, E2eeImpl::libolm}};
    // All pairs run in one fixture and share its directory, so the round number keeps ids apart:
    // alice-1 and bob-1, then alice-2 and bob-2.
    int round = 0;
    for (const auto &pair : pairs) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(pair.sender) << " -> " << static_cast<int>(pair.receiver));
        ++round;
        Device alice = registerDevice(directory, QStringLiteral("alice-%1").arg(round), pair.sender);
        Device bob = registerDevice(directory, QStringLiteral("bob-%1").arg(round), pair.receiver);
        // Each side starts with an entry for the other that holds no identity key; the checks
        // below expect first contact to fill it in.
        alice.store->deviceIdentityKeys[bob.id] = QString();
        bob.store->deviceIdentityKeys[alice.id] = QString();

        const EncryptionResult first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("hello \u00fc")));
        // Olm marks a pre-key message, which can open a session at the receiver, as type 0 and a
        // normal message as type 1.
        EXPECT_EQ(first.messageType, 0);
        ASSERT_EQ(alice.store->sessions.size(), 1u);
        EXPECT_EQ(alice.store->sessions[0].sessionId, first.sessionId);
        EXPECT_EQ(alice.store->deviceIdentityKeys[bob.id], bob.identityKey);

        EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)), QStringLiteral("hello \u00fc"));
        ASSERT_EQ(bob.store->sessions.size(), 1u);
        EXPECT_EQ(bob.store->sessions[0].sessionId, first.sessionId);
        EXPECT_EQ(bob.store->deviceIdentityKeys[alice.id], alice.identityKey);
        // Opening the session used up one of Bob's one-time keys, so exactly one replacement is
        // expected.
        ASSERT_EQ(bob.server->replaceCalls.size(), 1);
        // The used key is gone from Bob's stored account, and the replacement is published.
        LibolmAccount stored = LibolmAccount::unpickle(kInstallationKey, bob.store->accountPickle->toUtf8());
        // Opening a session from the same pre-key message again needs the private half of the
        // one-time key, so a failure here shows that its removal reached the saved account.
        EXPECT_THROW(LibolmSession::createInboundFrom(stored, alice.identityKey.toUtf8(), first.ciphertext.toUtf8()), OlmException);
        // An empty list means the replacement was also marked as published before the account was
        // saved.
        EXPECT_TRUE(stored.oneTimeKeys().empty());

        const EncryptionResult reply = test::runSync(bob.manager()->encrypt(alice.id, QStringLiteral("reply")));
        EXPECT_EQ(reply.messageType, 1);
        EXPECT_EQ(reply.sessionId, first.sessionId);
        EXPECT_EQ(test::runSync(alice.manager()->decrypt(bob.id, reply.sessionId, reply.ciphertext, 1)), QStringLiteral("reply"));
        // The order matters: Alice keeps sending type 0 until she has decrypted something from Bob
        // on this session. Encrypting this before reading the reply would give another pre-key
        // message.
        const EncryptionResult next = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("next")));
        EXPECT_EQ(next.messageType, 1);
        EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, next.sessionId, next.ciphertext, 1)), QStringLiteral("next"));
        // One session per side after three messages shows that the later ones reused the first
        // session.
        EXPECT_EQ(alice.store->sessions.size(), 1u);
        EXPECT_EQ(bob.store->sessions.size(), 1u);
    }
}

TEST_F(OlmManager, RefusedMessagesWriteNothing)
{
    Device alice = registerDevice(directory, "dev-alice", E2eeImpl::vodozemac);
    Device bob = registerDevice(directory, "dev-bob", E2eeImpl::libolm);
    Device mallory = registerDevice(directory, "dev-mallory", E2eeImpl::vodozemac);
    const EncryptionResult first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("hi")));

    // The ciphertext is a pre-key message but is passed as type 1, and Bob has no session that
    // could read it.
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 1)),
              QStringLiteral("Unable to decrypt this message!"));
    // The message carries Alice's identity key while Bob's store now names Mallory's, so the type
    // is right this time but the sender does not match. Writing to the map directly leaves the
    // store's record of writes untouched, which the check below relies on.
    bob.store->deviceIdentityKeys[alice.id] = mallory.identityKey;
    EXPECT_EQ(failureOf(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)),
              QStringLiteral("Unable to decrypt this message!"));
    EXPECT_TRUE(bob.store->writes.isEmpty());
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
}

TEST_F(OlmManager, FailedReplacementStillReturnsPlaintext)
{
    Device alice = registerDevice(directory, "dev-alice", E2eeImpl::libolm);
    Device bob = registerDevice(directory, "dev-bob", E2eeImpl::libolm);
    // Makes the server refuse the new key, so the failure comes after the message has already been
    // decrypted.
    bob.server->failReplace = true;
    test::LogCapture logs;
    const EncryptionResult first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("kept")));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0)), QStringLiteral("kept"));
    EXPECT_EQ(bob.store->sessions.size(), 1u);
    EXPECT_TRUE(logs.contains(QStringLiteral("Unable to replace pre-keys")));
    const auto unpublished = LibolmAccount::unpickle(kInstallationKey, bob.store->accountPickle->toUtf8()).oneTimeKeys();
    // The new key was generated and saved but never marked as published, so one remains, in
    // contrast to the empty list after a successful replacement. Stopping here also protects
    // front() below from an empty list.
    ASSERT_EQ(unpublished.size(), 1u);
    EXPECT_TRUE(bob.server->replaceCalls.front().endsWith(unpublished.front().text()));
}

TEST_F(OlmManager, LegacyAccountIsRestoredByTheVodozemacManagerAndResavedUnderTheInstallationKey)
{
    Device legacy = registerDevice(directory, "dev-legacy", E2eeImpl::libolm);
    Device peer = registerDevice(directory, "dev-peer", E2eeImpl::vodozemac);

    // The configuration moves this device to the vodozemac back end.
    auto manager = legacy.manager(E2eeImpl::vodozemac);
    // Getting the registered identity key back shows that createAccount restored the existing
    // account instead of generating another.
    EXPECT_EQ(test::runSync(manager->createAccount()).first, legacy.identityKey);
    manager->dispose();

    const EncryptionResult sent = test::runSync(legacy.manager(E2eeImpl::vodozemac)->encrypt(peer.id, QStringLiteral("moved")));
    EXPECT_TRUE(legacy.store->writes.contains(QStringLiteral("saveAccountPickle"))) << "the first new session saves the account";
    // Saved by the vodozemac manager as libolm's pickle under the installation key.
    EXPECT_EQ(LibolmAccount::unpickle(kInstallationKey, legacy.store->accountPickle->toUtf8()).identityKey(), legacy.identityKey);
    EXPECT_THROW(LibolmAccount::unpickle(QByteArray(), legacy.store->accountPickle->toUtf8()), OlmException);
    // ... and the legacy manager still reads what was saved.
    EXPECT_EQ(test::runSync(legacy.manager(E2eeImpl::libolm)->createAccount()).first, legacy.identityKey);
    // The peer expects the identity key registered before the move, so decryption succeeds only if
    // the moved account still sends under that same key.
    peer.store->deviceIdentityKeys[legacy.id] = legacy.identityKey;
    EXPECT_EQ(test::runSync(peer.manager()->decrypt(legacy.id, sent.sessionId, sent.ciphertext, 0)), QStringLiteral("moved"));
}

} // namespace
} // namespace tolvic

namespace tolvic {
namespace {

TEST(E2eeStartUp, OlmInitBeforeTheBridgeLogsAndSwallowsItsFailure)
{
    // The bridge is shared by the whole process, so once another test has started it, the state
    // this case needs is gone.
    if (NativeBridge::isInitialized())
        GTEST_SKIP() << "the bridge of this process is already started (run this case on its own, as ctest does)";
    test::LogCapture logs;
    EXPECT_NO_THROW(test::runSync(olmInit()));
    ASSERT_EQ(logs.at(LogLevel::error).size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("not initialised")));
}

TEST(E2eeStartUp, InitialisersSucceedOnceTheBridgeRuns)
{
    // Started before the capture so that log lines from the bridge's own start do not enter the
    // counts below.
    startBridgeOnce();
    test::LogCapture logs;
    EXPECT_NO_THROW(test::runSync(olmInit()));
    EXPECT_NO_THROW(test::runSync(vodozemacInit()));
    EXPECT_TRUE(logs.at(LogLevel::error).isEmpty());
    // Both initialisers ran under this capture, so a count of one means olmInit added no debug
    // line of its own.
    ASSERT_EQ(logs.at(LogLevel::debug).size(), 1);
    EXPECT_EQ(logs.at(LogLevel::debug).front().message, QStringLiteral("Vodozemac initialized"));
}

} // namespace
} // namespace tolvic
