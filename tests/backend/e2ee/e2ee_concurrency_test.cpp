#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"

#include "support/e2ee_fakes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::FakeKeyDirectory;
using Device = test::FakeDevice;

const QByteArray kInstallationKey(32, 'k');

LibolmAccount storedAccount(const Device &device)
{
    return LibolmAccount::unpickle(kInstallationKey, device.store->accountPickle->toUtf8());
}

bool accountAcceptsPreKeyMessage(const Device &device, const QString &senderIdentityKey, const QString &message)
{
    LibolmAccount account = storedAccount(device);
    try {
        LibolmSession::createInboundFrom(account, senderIdentityKey.toUtf8(), message.toUtf8());
        return true;
    } catch (const OlmException &) {
        return false;
    }
}

std::string backEndName(const testing::TestParamInfo<E2eeImpl> &info)
{
    return info.param == E2eeImpl::libolm ? "libolm" : "vodozemac";
}

// Managers of one account running at once, each step committed by its caller under the state lock.
class E2eeConcurrency : public ::testing::TestWithParam<E2eeImpl> {
protected:
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();

    Device registerDevice(const QString &id) { return test::registerFakeDevice(directory, id, kInstallationKey, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BackEnds, E2eeConcurrency, ::testing::Values(E2eeImpl::libolm, E2eeImpl::vodozemac), backEndName);

// The sync loop's manager (an incoming pre-key message) and the outgoing worker's manager (a new
// session to another device) work on the same stored account at the same time, with the server
// answering after different delays. No interleaving may lose either manager's change.
TEST_P(E2eeConcurrency, OutgoingNewSessionAndIncomingPreKeyOnOneAccount)
{
    struct Timing {
        int reserveMs;
        int replaceMs;
        int storeMs;
    };
    const Timing timings[] = {{0, 0, 0}, {0, 5, 0}, {5, 0, 0}, {20, 0, 0}, {0, 20, 0}, {3, 3, 1}, {10, 1, 1}, {1, 10, 1}, {40, 5, 2}};
    for (const auto &timing : timings) {
        SCOPED_TRACE(testing::Message() << "reserve " << timing.reserveMs << " ms, replace " << timing.replaceMs << " ms, store "
                                        << timing.storeMs << " ms");
        directory = std::make_shared<FakeKeyDirectory>();
        Device alice = registerDevice(QStringLiteral("dev-alice"));
        Device bob = registerDevice(QStringLiteral("dev-bob"));
        Device carol = registerDevice(QStringLiteral("dev-carol"));
        bob.server->reserveDelayMs = timing.reserveMs;
        bob.server->replaceDelayMs = timing.replaceMs;
        bob.store->delayMs = timing.storeMs;

        const EncryptionResult fromAlice = alice.send(bob.id, QStringLiteral("incoming"));
        ASSERT_EQ(fromAlice.messageType, 0);

        // Both managers are made from the same stored pickle before either one changes it.
        auto outgoing = bob.manager();
        auto incoming = bob.manager();
        auto encrypting = test::encryptAndCommit(outgoing, bob.store, carol.id, QStringLiteral("outgoing"));
        auto decrypting =
            test::decryptAndCommit(incoming, bob.store, alice.id, fromAlice.sessionId, fromAlice.ciphertext, fromAlice.messageType);
        const EncryptionResult toCarol = test::runSync(std::move(encrypting));
        EXPECT_EQ(test::runSync(std::move(decrypting)), QStringLiteral("incoming"));

        // Both sessions are stored and work.
        EXPECT_EQ(bob.store->rowsOf(carol.id).size(), 1u);
        EXPECT_EQ(bob.store->rowsOf(alice.id).size(), 1u);
        EXPECT_EQ(carol.receive(bob.id, toCarol), QStringLiteral("outgoing"));
        const EncryptionResult reply = bob.send(alice.id, QStringLiteral("reply"));
        EXPECT_EQ(reply.messageType, 1);
        EXPECT_EQ(alice.receive(bob.id, reply), QStringLiteral("reply"));

        // The used one-time key is gone from the stored account, and the replacement the server
        // now hands out is in it.
        EXPECT_FALSE(accountAcceptsPreKeyMessage(bob, alice.identityKey, fromAlice.ciphertext));
        ASSERT_EQ(bob.server->replaceCalls.size(), 1);
        const QString newKey = bob.server->replaceCalls.front().section(QLatin1Char('#'), 1);
        LibolmAccount stranger = LibolmAccount::create();
        LibolmSession probe = LibolmSession::createOutbound(stranger, bob.identityKey.toUtf8(), newKey.toUtf8());
        const OlmMessage probeMessage = probe.encrypt("probe");
        EXPECT_TRUE(accountAcceptsPreKeyMessage(bob, stranger.identityKey(), QString::fromLatin1(probeMessage.body)));
        EXPECT_TRUE(storedAccount(bob).oneTimeKeys().empty()) << "the replacement is marked published";
    }
}

// Two outgoing runs encrypting for the same device at once: each message uses the session's
// next chain step, so the receiver reads both.
TEST_P(E2eeConcurrency, ConcurrentEncryptsOverOneStoredSessionStayInOrder)
{
    Device alice = registerDevice(QStringLiteral("dev-alice"));
    Device bob = registerDevice(QStringLiteral("dev-bob"));
    bob.receive(alice.id, alice.send(bob.id, QStringLiteral("first")));
    alice.receive(bob.id, bob.send(alice.id, QStringLiteral("answer")));

    alice.store->delayMs = 2;
    auto taskOne = test::encryptAndCommit(alice.manager(), alice.store, bob.id, QStringLiteral("one"));
    auto taskTwo = test::encryptAndCommit(alice.manager(), alice.store, bob.id, QStringLiteral("two"));
    const auto resultOne = test::runSync(std::move(taskOne));
    const auto resultTwo = test::runSync(std::move(taskTwo));
    EXPECT_EQ(bob.receive(alice.id, resultOne), QStringLiteral("one"));
    EXPECT_EQ(bob.receive(alice.id, resultTwo), QStringLiteral("two"));
    // A third message proves the stored session advanced past both.
    EXPECT_EQ(bob.receive(alice.id, alice.send(bob.id, QStringLiteral("three"))), QStringLiteral("three"));
}

// Two first messages to a device at once: both reserve a key while no session exists, but the
// second finds the first one's session once it holds the lock again and goes on over it.
TEST_P(E2eeConcurrency, ConcurrentFirstMessagesToOneDeviceShareOneSession)
{
    Device alice = registerDevice(QStringLiteral("dev-alice"));
    Device bob = registerDevice(QStringLiteral("dev-bob"));
    alice.server->reserveDelayMs = 5;
    alice.store->delayMs = 1;
    auto taskOne = test::encryptAndCommit(alice.manager(), alice.store, bob.id, QStringLiteral("one"));
    auto taskTwo = test::encryptAndCommit(alice.manager(), alice.store, bob.id, QStringLiteral("two"));
    const auto resultOne = test::runSync(std::move(taskOne));
    const auto resultTwo = test::runSync(std::move(taskTwo));
    EXPECT_EQ(alice.server->reserveCalls.size(), 2);
    ASSERT_EQ(alice.store->rowsOf(bob.id).size(), 1u);
    EXPECT_EQ(resultOne.sessionId, resultTwo.sessionId);
    EXPECT_EQ(bob.receive(alice.id, resultOne), QStringLiteral("one"));
    EXPECT_EQ(bob.receive(alice.id, resultTwo), QStringLiteral("two"));
    EXPECT_EQ(bob.store->rowsOf(alice.id).size(), 1u);
}

} // namespace
} // namespace tolvic
