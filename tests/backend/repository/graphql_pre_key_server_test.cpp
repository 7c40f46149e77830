/*
 * Runs two devices, each with its own account, store and scope, through end-to-end encrypted
 * exchanges whose one-time keys sit on a local API server. Accounts are created first, without a
 * client. The fixture then starts the server, seeds it with the public keys of those accounts and
 * gives each side a client with its own access token. Each send or receive builds a new manager
 * from the side's store, so ratchet state passes from one step to the next only through what was
 * committed there. The tests cover a normal conversation, a refused key replacement, a failed
 * reservation and a sign-out during a call.
 */
#include "backend/async/task_scope.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/e2ee/graphql_pre_key_server.h"

#include "support/e2ee_fakes.h"
#include "support/local_api_server.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace tolvic {
namespace {

using test::FakeE2eeStore;
using test::FixedPickleKeys;
using test::LocalApiServer;

// Takes the token by value so that the coroutine frame owns it for as long as the task lives.
QCoro::Task<QString> bearer(QString token)
{
    co_return QStringLiteral("Bearer ") + token;
}

// One signed-in device: its own client, scope and stored state.
struct Side {
    QString userId;
    QString deviceId;
    PickleKeys keys;
    // Shared rather than owned: the managers built below and any copy of this Side work on the
    // same stored state.
    std::shared_ptr<FakeE2eeStore> store = std::make_shared<FakeE2eeStore>();
    std::shared_ptr<GraphQLClient> client;
    // One scope per side, so closing Alice's ends her sign-in and leaves Bob's open.
    std::shared_ptr<TaskScope> scope = std::make_shared<TaskScope>(QStringLiteral("sign-in"));
    QString identityKey;
    QStringList preKeys;

    // Reads the client at the time of the call: null until SetUp assigns it, so a session taken
    // earlier keeps the null client.
    UserSession session() const
    {
        UserSession session;
        session.userId = userId;
        session.client = client;
        session.scope = scope;
        return session;
    }
    E2eeServices services() const { return test::fixedServices(store, std::make_shared<GraphQLPreKeyServer>(session()), keys, scope); }
    // Restores a manager from the stored account on every call, much as a restarted process would.
    // State that a step did not commit to the store is lost to the next one.
    std::shared_ptr<E2eeManager> manager() const
    {
        return test::runSync(makeE2eeManager(E2eeImpl::vodozemac, store->accountPickle, services()));
    }
    EncryptionResult send(const QString &to, const QString &plaintext) const
    {
        return test::runSync(test::encryptAndCommit(manager(), store, to, plaintext));
    }
    QString receive(const QString &from, const EncryptionResult &message) const
    {
        return test::runSync(test::decryptAndCommit(manager(), store, from, message.sessionId, message.ciphertext, message.messageType));
    }
};

// Creates the account before any server exists and keeps the public keys for the seed. keyFill
// gives each device a different 32-byte installation key.
Side newSide(const QString &userId, const QString &deviceId, char keyFill)
{
    Side side;
    side.userId = userId;
    side.deviceId = deviceId;
    side.keys.installationKey = QByteArray(32, keyFill);
    // No pickle is passed because the store holds no account yet; createAccount makes the first
    // one.
    auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, side.services()));
    const auto created = test::runSync(manager->createAccount());
    side.identityKey = created.first;
    side.preKeys = created.second;
    test::runSync(manager->publishKeys());
    // Taken after publishKeys, so the stored account includes whatever publishing changed.
    // manager() depends on this being set.
    side.store->accountPickle = manager->getAccountPickle();
    return side;
}

QJsonObject deviceSeed(const Side &side)
{
    QJsonObject device;
    device.insert(QStringLiteral("id"), side.deviceId);
    device.insert(QStringLiteral("userId"), side.userId);
    device.insert(QStringLiteral("identityKey"), side.identityKey);
    // The server must hold the keys this very account created: a message made with any other key
    // could not be opened by the stored account.
    device.insert(QStringLiteral("preKeys"), QJsonArray::fromStringList(side.preKeys));
    return device;
}

QJsonObject userSeed(const QString &id)
{
    QJsonObject user;
    user.insert(QStringLiteral("id"), id);
    user.insert(QStringLiteral("email"), id + QStringLiteral("@local.test"));
    user.insert(QStringLiteral("password"), QStringLiteral("pass word"));
    user.insert(QStringLiteral("firstName"), id);
    user.insert(QStringLiteral("lastName"), QStringLiteral("Test"));
    return user;
}

// Two devices exchange messages with their one-time keys kept by the local API server.
class E2eeWithLocalServer : public ::testing::Test {
protected:
    // Declared before the two sides, so it is destroyed after them and outlives their clients.
    LocalApiServer server;
    Side alice = newSide(QStringLiteral("alice"), QStringLiteral("dev-alice"), 'a');
    Side bob = newSide(QStringLiteral("bob"), QStringLiteral("dev-bob"), 'b');

    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        QJsonObject company;
        company.insert(QStringLiteral("id"), QStringLiteral("local"));
        company.insert(QStringLiteral("name"), QStringLiteral("Local"));
        QJsonObject conversation;
        conversation.insert(QStringLiteral("conversationType"), QStringLiteral("COUPLED"));
        conversation.insert(QStringLiteral("participants"), QJsonArray::fromStringList(QStringList{alice.userId, bob.userId}));
        QJsonObject seed;
        seed.insert(QStringLiteral("companies"), QJsonArray{company});
        seed.insert(QStringLiteral("users"), QJsonArray{userSeed(alice.userId), userSeed(bob.userId)});
        seed.insert(QStringLiteral("devices"), QJsonArray{deviceSeed(alice), deviceSeed(bob)});
        seed.insert(QStringLiteral("conversations"), QJsonArray{conversation});
        server.seed(seed);
        // Comes after start and seed, since the URLs need a running server and the tokens name
        // seeded users and devices.
        for (Side *side : {&alice, &bob}) {
            const QString token = server.mintTokens(side->userId, side->deviceId).value(QStringLiteral("accessToken")).toString();
            ASSERT_FALSE(token.isEmpty());
            // The token is captured by copy because the client calls the lambda long after this
            // loop pass has ended.
            side->client = createGraphQLClient(server.graphqlUrl(), server.realtimeUrl(), [token] { return bearer(token); });
        }
    }

    QStringList serverPreKeysOf(const QString &deviceId)
    {
        const QJsonObject state = server.state();
        for (const auto &value : state.value(QStringLiteral("devices")).toArray()) {
            const QJsonObject device = value.toObject();
            if (device.value(QStringLiteral("id")).toString() == deviceId) {
                QStringList keys;
                for (const auto &key : device.value(QStringLiteral("preKeys")).toArray())
                    keys.append(key.toString());
                return keys;
            }
        }
        // An unknown device gives the same empty list as a device with no keys left.
        return {};
    }
};

TEST_F(E2eeWithLocalServer, PreKeyMessageThenNormalMessagesBothWays)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("hello over the server"));
    // Type 0 is a pre-key message, which opens a session; type 1 is a normal message within one.
    EXPECT_EQ(first.messageType, 0);
    EXPECT_EQ(alice.store->deviceIdentityKeys.count(bob.deviceId), 0u) << "no device row, nothing stored";

    const QString plaintext = bob.receive(alice.deviceId, first);
    EXPECT_EQ(plaintext, QStringLiteral("hello over the server"));
    // Bob's used key was handed out and a fresh one uploaded in its place.
    const QStringList bobKeys = serverPreKeysOf(bob.deviceId);
    // 100 seeded, one reserved by Alice's send makes 99, and the replacement uploaded during Bob's
    // receive makes 100 again, with the new key last.
    ASSERT_EQ(bobKeys.size(), 100);
    EXPECT_FALSE(bob.preKeys.contains(bobKeys.last()));
    // A key is stored as one string, id and key joined by a single '#'.
    EXPECT_EQ(bobKeys.last().count(QLatin1Char('#')), 1);

    const EncryptionResult reply = bob.send(alice.deviceId, QStringLiteral("hello back"));
    // Bob's first message is already type 1, because receiving Alice's gave him the session.
    EXPECT_EQ(reply.messageType, 1);
    EXPECT_EQ(alice.receive(bob.deviceId, reply), QStringLiteral("hello back"));
    const EncryptionResult again = alice.send(bob.deviceId, QStringLiteral("third"));
    EXPECT_EQ(again.messageType, 1);
    EXPECT_EQ(bob.receive(alice.deviceId, again), QStringLiteral("third"));
}

TEST_F(E2eeWithLocalServer, RefusedReplacementStillReturnsPlaintext)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("kept"));
    server.failNext(QStringLiteral("ReplacePreKeyMutation"), 1, QStringLiteral("PREKEY 009 --- refused"));
    test::LogCapture logs;
    EXPECT_EQ(bob.receive(alice.deviceId, first), QStringLiteral("kept"));
    EXPECT_TRUE(logs.contains(QStringLiteral("Unable to replace pre-keys")));
    // The session row is there although the upload was refused, so the failure did not undo the
    // decryption's commit.
    EXPECT_EQ(bob.store->rowsOf(alice.deviceId).size(), 1u);
}

TEST_F(E2eeWithLocalServer, NoPreKeysLeftFailsWithTheServerText)
{
    // The client drops the code before the separator: "PREKEY 001 --- No pre-keys..." is expected
    // below as "No pre-keys...".
    server.failNext(QStringLiteral("ReservePreKeyMutation"), 1, QStringLiteral("PREKEY 001 --- No pre-keys available for that device"));
    // Stays empty if nothing is thrown, which fails the comparison below.
    QString message;
    try {
        alice.send(bob.deviceId, QStringLiteral("x"));
    } catch (const GraphQLException &error) {
        message = error.message();
    }
    EXPECT_EQ(message, QStringLiteral("No pre-keys available for that device"));
    EXPECT_TRUE(alice.store->sessions.empty());
}

// An answer that arrives after sign-out is not used: the server call was made for a sign-in that
// has ended.
TEST_F(E2eeWithLocalServer, AnswerAfterSignOutIsNotUsed)
{
    GraphQLPreKeyServer preKeys(alice.session());
    // Started before the scope closes and awaited after it, so the call is caught in flight; the
    // replacement below is started only after the close.
    auto reserving = preKeys.reservePreKey(bob.deviceId);
    test::runSync(alice.scope->close());
    EXPECT_THROW(test::runSync(std::move(reserving)), ScopeClosedException);
    EXPECT_THROW(test::runSync(preKeys.replacePreKey(bob.deviceId, QStringLiteral("id#key"))), ScopeClosedException);
    // Counts Alice's keys, not Bob's, since the reservation begun above may already have taken one
    // of his.
    EXPECT_EQ(serverPreKeysOf(alice.deviceId).size(), 100) << "nothing was sent once the sign-in had ended";
}

} // namespace
} // namespace tolvic
