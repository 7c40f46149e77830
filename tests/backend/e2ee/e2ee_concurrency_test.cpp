#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"

#include "backend/e2ee/e2ee_fakes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::FakeE2eeStore;
using test::FakeKeyDirectory;
using test::FakePreKeyServer;
using test::FixedPickleKeys;

using Device = test::FakeDevice;

Device registerDevice(const std::shared_ptr<FakeKeyDirectory> &directory, const QString &id, char keyFill)
{
    return test::registerFakeDevice(directory, id, QByteArray(32, keyFill));
}

LibolmAccount storedAccount(const Device &device)
{
    return LibolmAccount::unpickle(device.keys.installationKey, device.store->accountPickle->toUtf8());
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

// The sync loop's manager (an incoming pre-key message) and the outgoing worker's manager (a new
// session to another device) work on the same stored account at the same time, with the server
// answering after different delays. No interleaving may lose either manager's change.
TEST(E2eeConcurrency, OutgoingNewSessionAndIncomingPreKeyOnOneAccount)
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
        auto directory = std::make_shared<FakeKeyDirectory>();
        Device alice = registerDevice(directory, QStringLiteral("dev-alice"), 'a');
        Device bob = registerDevice(directory, QStringLiteral("dev-bob"), 'b');
        Device carol = registerDevice(directory, QStringLiteral("dev-carol"), 'c');
        bob.server->reserveDelayMs = timing.reserveMs;
        bob.server->replaceDelayMs = timing.replaceMs;
        bob.store->delayMs = timing.storeMs;

        const EncryptionResult fromAlice = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("incoming")));
        ASSERT_EQ(fromAlice.messageType, 0);

        // Both managers are made from the same stored pickle before either one changes it.
        auto outgoing = bob.manager();
        auto incoming = bob.manager();
        auto encrypting = outgoing->encrypt(carol.id, QStringLiteral("outgoing"));
        auto decrypting = incoming->decrypt(alice.id, fromAlice.sessionId, fromAlice.ciphertext, fromAlice.messageType);
        const EncryptionResult toCarol = test::runSync(std::move(encrypting));
        EXPECT_EQ(test::runSync(std::move(decrypting)), QStringLiteral("incoming"));

        // Both sessions are stored and work.
        EXPECT_EQ(bob.store->rowsOf(carol.id).size(), 1u);
        EXPECT_EQ(bob.store->rowsOf(alice.id).size(), 1u);
        EXPECT_EQ(test::runSync(carol.manager()->decrypt(bob.id, toCarol.sessionId, toCarol.ciphertext, toCarol.messageType)),
                  QStringLiteral("outgoing"));
        const EncryptionResult reply = test::runSync(bob.manager()->encrypt(alice.id, QStringLiteral("reply")));
        EXPECT_EQ(reply.messageType, 1);
        EXPECT_EQ(test::runSync(alice.manager()->decrypt(bob.id, reply.sessionId, reply.ciphertext, reply.messageType)),
                  QStringLiteral("reply"));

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
TEST(E2eeConcurrency, ConcurrentEncryptsOverOneStoredSessionStayInOrder)
{
    auto directory = std::make_shared<FakeKeyDirectory>();
    Device alice = registerDevice(directory, QStringLiteral("dev-alice"), 'a');
    Device bob = registerDevice(directory, QStringLiteral("dev-bob"), 'b');
    const auto first = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("first")));
    test::runSync(bob.manager()->decrypt(alice.id, first.sessionId, first.ciphertext, 0));
    const auto answer = test::runSync(bob.manager()->encrypt(alice.id, QStringLiteral("answer")));
    test::runSync(alice.manager()->decrypt(bob.id, answer.sessionId, answer.ciphertext, answer.messageType));

    alice.store->delayMs = 2;
    auto one = alice.manager();
    auto two = alice.manager();
    auto taskOne = one->encrypt(bob.id, QStringLiteral("one"));
    auto taskTwo = two->encrypt(bob.id, QStringLiteral("two"));
    const auto resultOne = test::runSync(std::move(taskOne));
    const auto resultTwo = test::runSync(std::move(taskTwo));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, resultOne.sessionId, resultOne.ciphertext, resultOne.messageType)),
              QStringLiteral("one"));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, resultTwo.sessionId, resultTwo.ciphertext, resultTwo.messageType)),
              QStringLiteral("two"));
    // A third message proves the stored session advanced past both.
    const auto three = test::runSync(alice.manager()->encrypt(bob.id, QStringLiteral("three")));
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.id, three.sessionId, three.ciphertext, three.messageType)),
              QStringLiteral("three"));
}

} // namespace
} // namespace tolvic
