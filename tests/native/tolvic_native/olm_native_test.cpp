/*
 * Exercises the Olm wrappers Account, Session and Message against the native library, with libolm
 * itself as a second reader of pickles. The usual path runs from one account's identity key and
 * one-time key to an outbound session, its pre-key message, and the inbound session the other
 * account builds from it. Three tests compare olmLiveObjects before and after an inner block, so
 * leaked handles show as a higher count. The last test goes below the wrappers and sends
 * hand-written request frames through dispatchSync.
 */
#include "started_bridge.h"

#include "backend/native/native_exceptions.h"
#include "backend/native/native_wire_codec.h"
#include "support/qt_printers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <olm/olm.h>

#include <vector>

using namespace tolvic;
using namespace tolvic::olm_native;

namespace {

class OlmNative : public ::testing::Test {
protected:
    void SetUp() override { test::ensureNativeBridge(); }
};

// Text that is no JSON object comes back as an empty object, so lookups on it give empty values
// and not errors.
QJsonObject parse(const QString &json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QString identityKeyOf(const Account &account)
{
    return parse(account.identityKeys()).value("curve25519").toString();
}

// The first unpublished one-time key of `account`: (key id, key).
std::pair<QString, QString> firstOneTimeKey(const Account &account)
{
    const QJsonObject keys = parse(account.oneTimeKeys()).value("curve25519").toObject();
    if (keys.isEmpty())
        return {};
    return {keys.begin().key(), keys.begin().value().toString()};
}

// Whether libolm itself reads `pickle` as an account under `key`.
bool libolmReadsAccount(const QString &pickle, const QByteArray &key)
{
    // libolm builds the account inside memory the caller supplies, so the vector has to outlive
    // the pointer.
    std::vector<uint8_t> memory(olm_account_size());
    OlmAccount *account = olm_account(memory.data());
    // Unpickling overwrites its input, hence the copy; the caller's pickle stays usable for a
    // second attempt.
    QByteArray buffer = pickle.toUtf8();
    const bool ok = olm_unpickle_account(account, key.constData(), key.size(), buffer.data(), buffer.size()) != olm_error();
    olm_clear_account(account);
    return ok;
}

} // namespace

TEST_F(OlmNative, PreKeyThenNormalMessagesInBothDirections)
{
    // Taken relative to the start, since other tests in this process may have live objects of
    // their own. The handles are locals of the inner block and are gone before the second count.
    const int64_t liveBefore = NativeBridge::instance().wire().olmLiveObjects();
    {
        Account alice = Account::create();
        Account bob = Account::create();
        bob.generateOneTimeKeys(3);
        const auto [keyId, oneTimeKey] = firstOneTimeKey(bob);
        ASSERT_FALSE(oneTimeKey.isEmpty());

        Session outbound = alice.createOutboundSession(identityKeyOf(bob), oneTimeKey);
        // The emoji takes several bytes in UTF-8, so the round trip also tests the text encoding.
        const QString first = QStringLiteral("hello ☀️ bob");
        Message preKey = outbound.encrypt(first);
        const auto [preKeyType, preKeyBody] = preKey.messageData();
        EXPECT_EQ(preKeyType, 0u);

        Message received = Message::fromParts(preKeyBody, preKeyType);
        Session inbound = bob.createInboundSession(received);
        // Drops the one-time key the session was built with: of the three generated, two remain
        // and keyId is not among them.
        EXPECT_EQ(bob.removeOneTimeKeys(inbound).has_value(), true);
        const QJsonObject left = parse(bob.oneTimeKeys()).value("curve25519").toObject();
        EXPECT_FALSE(left.contains(keyId));
        EXPECT_EQ(left.size(), 2);
        // The message that opened the session still has to be decrypted by it; creating the
        // session yields no text.
        EXPECT_EQ(inbound.decrypt(received), first);
        EXPECT_EQ(inbound.sessionId(), outbound.sessionId());

        Message reply = inbound.encrypt(QStringLiteral("hi alice"));
        const auto [replyType, replyBody] = reply.messageData();
        EXPECT_EQ(replyType, 1u);
        EXPECT_EQ(outbound.decrypt(Message::fromParts(replyBody, replyType)), QStringLiteral("hi alice"));

        Message next = outbound.encrypt(QStringLiteral("second"));
        const auto [nextType, nextBody] = next.messageData();
        // Alice's session turns from pre-key to normal messages once it has decrypted a reply,
        // which happened just above.
        EXPECT_EQ(nextType, 1u);
        EXPECT_EQ(inbound.decrypt(Message::fromParts(nextBody, nextType)), QStringLiteral("second"));
    }
    EXPECT_EQ(NativeBridge::instance().wire().olmLiveObjects(), liveBefore);
}

// The error text of a failed call, or "no failure".
template<typename Call>
QString nativeErrorOf(Call call)
{
    try {
        call();
    } catch (const NativeErrorException &e) {
        return e.text();
    }
    return QStringLiteral("no failure");
}

TEST_F(OlmNative, MessagesForAnotherSessionOrAccountFailWithTheLibraryText)
{
    const int64_t liveBefore = NativeBridge::instance().wire().olmLiveObjects();
    {
        Account alice = Account::create();
        Account bob = Account::create();
        Account carol = Account::create();
        bob.generateOneTimeKeys(1);
        carol.generateOneTimeKeys(1);
        Session toBob = alice.createOutboundSession(identityKeyOf(bob), firstOneTimeKey(bob).second);
        Session toCarol = alice.createOutboundSession(identityKeyOf(carol), firstOneTimeKey(carol).second);
        // Plain variables: Clang 14 cannot capture a structured binding in the lambdas below.
        const auto data = toBob.encrypt(QStringLiteral("secret")).messageData();
        const auto type = data.first;
        const QString body = data.second;
        ASSERT_EQ(type, 0u);
        // Carol gets a working session with Alice from another message, so the refusal below stems
        // from the keys and not from a missing session.
        Session carolInbound = carol.createInboundSession(toCarol.encrypt(QStringLiteral("x")));

        // Carol's session has other keys: the message's authentication fails.
        EXPECT_EQ(nativeErrorOf([&] { carolInbound.decrypt(Message::fromParts(body, type)); }), QStringLiteral("BAD_MESSAGE_MAC"));
        // Carol holds no one-time key of the id this message used.
        EXPECT_EQ(nativeErrorOf([&] { carol.createInboundSession(Message::fromParts(body, type)); }), QStringLiteral("BAD_MESSAGE_KEY_ID"));
        // A normal message never opens an inbound session.
        EXPECT_EQ(nativeErrorOf([&] { bob.createInboundSession(Message::fromParts(body, 1)); }), QStringLiteral("BAD_MESSAGE_TYPE"));
        // Bob's own session does decrypt it afterwards: the failures changed nothing.
        Session bobInbound = bob.createInboundSession(Message::fromParts(body, type));
        EXPECT_EQ(bobInbound.decrypt(Message::fromParts(body, type)), QStringLiteral("secret"));
    }
    // Failed calls still drop the references their handle arguments brought in.
    EXPECT_EQ(NativeBridge::instance().wire().olmLiveObjects(), liveBefore);
}

TEST_F(OlmNative, PicklesAreSealedUnderTheInstallationKey)
{
    Account account = Account::create();
    account.generateOneTimeKeys(2);
    const QString pickle = account.pickle();
    // The bridge was given this same key through setPickleKey, so libolm can open the pickle
    // directly with it.
    EXPECT_TRUE(libolmReadsAccount(pickle, test::testInstallationKey()));
    EXPECT_FALSE(libolmReadsAccount(pickle, QByteArray()));

    Account restored = Account::unpickle(pickle);
    EXPECT_EQ(restored.identityKeys(), account.identityKeys());
    // The unpublished one-time keys have to survive as well; without them, messages built on them
    // could not open sessions after a restart.
    EXPECT_EQ(restored.oneTimeKeys(), account.oneTimeKeys());

    Account bob = Account::create();
    bob.generateOneTimeKeys(1);
    Session session = account.createOutboundSession(identityKeyOf(bob), firstOneTimeKey(bob).second);
    Session again = Session::unpickle(session.pickle());
    EXPECT_EQ(again.sessionId(), session.sessionId());

    EXPECT_THROW(Account::unpickle(pickle.left(pickle.size() / 2)), NativeErrorException);
    EXPECT_THROW(Session::unpickle(QStringLiteral("garbage")), NativeErrorException);
}

TEST_F(OlmNative, AccountKeysFollowLibolm)
{
    Account account = Account::create();
    EXPECT_TRUE(parse(account.oneTimeKeys()).value("curve25519").toObject().isEmpty());
    // libolm keeps at most 100 keys; larger counts are refused before libolm sizes its buffers.
    for (uint64_t tooMany : {uint64_t(101), uint64_t(1) << 59, ~uint64_t(0)}) {
        SCOPED_TRACE(tooMany);
        // Refused with a panic, not with an error text. libolm takes 32 random bytes for each key,
        // so for 1 << 59 keys the size would be 2^64, which wraps to 0 in 64 bits.
        EXPECT_THROW(account.generateOneTimeKeys(tooMany), NativePanicException);
    }
    EXPECT_TRUE(parse(account.oneTimeKeys()).value("curve25519").toObject().isEmpty());
    // 100 is the largest count still accepted. After publishing, oneTimeKeys lists none of them,
    // as it reports the unpublished ones.
    account.generateOneTimeKeys(100);
    EXPECT_EQ(parse(account.oneTimeKeys()).value("curve25519").toObject().size(), 100);
    account.markKeysAsPublished();
    EXPECT_TRUE(parse(account.oneTimeKeys()).value("curve25519").toObject().isEmpty());
    // Unpadded base64 of a 32-byte Curve25519 key.
    EXPECT_EQ(identityKeyOf(account).size(), 43);
}

TEST_F(OlmNative, MessageFromPartsRefusesUnknownTypes)
{
    EXPECT_THROW(Message::fromParts(QStringLiteral("AwoA"), 2), NativeErrorException);
    EXPECT_THROW(Message::fromParts(QString(), 1), NativeErrorException);
    // The same body passes with type 0, so the first refusal above is due to the type.
    const auto [type, body] = Message::fromParts(QStringLiteral("AwoA"), 0).messageData();
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(body, QStringLiteral("AwoA"));
}

TEST_F(OlmNative, SecondInitFails)
{
    EXPECT_THROW(test::runSync(NativeBridge::init()), NativeBridgeStateException);
}

// The caller takes a reference for every handle it passes; the library drops each of them when
// the call ends, also when the call fails on an unknown handle before it reached the others.
TEST_F(OlmNative, FailedTwoHandleCallsDropEveryReferenceTheyWereGiven)
{
    NativeBridgeWire &wire = NativeBridge::instance().wire();
    const int64_t liveBefore = wire.olmLiveObjects();
    // Stands for a handle with no object behind it.
    constexpr uint64_t kUnknown = 0x7fff'ffff'ffff'fff1ull;
    enum Kind { AccountKind, SessionKind, MessageKind };
    struct Case {
        const char *name;
        int32_t funcId;
        Kind first;
        Kind second;
        bool firstUnknown;
    };
    const Case cases[] = {
        {"removeOneTimeKeys, unknown account", 12, AccountKind, SessionKind, true},
        {"removeOneTimeKeys, unknown session", 12, AccountKind, SessionKind, false},
        {"createInboundSession, unknown account", 1, AccountKind, MessageKind, true},
        {"createInboundSession, unknown message", 1, AccountKind, MessageKind, false},
        {"decrypt, unknown session", 22, SessionKind, MessageKind, true},
        {"decrypt, unknown message", 22, SessionKind, MessageKind, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Account owner = Account::create();
            Account peer = Account::create();
            peer.generateOneTimeKeys(1);
            Session session = owner.createOutboundSession(identityKeyOf(peer), firstOneTimeKey(peer).second);
            Message message = session.encrypt(QStringLiteral("x"));
            // The return type is written out because the three branches return different classes,
            // which a lambda could not deduce as one.
            const auto handleOf = [&](Kind kind) -> const NativeHandle & {
                if (kind == AccountKind)
                    return owner;
                if (kind == SessionKind)
                    return session;
                return message;
            };
            const NativeHandle &known = handleOf(c.firstUnknown ? c.second : c.first);
            // In the first row, first is kUnknown and second the session's handle; in the second
            // row, first is the account's handle and second is kUnknown.
            const uint64_t first = c.firstUnknown ? kUnknown : *handleOf(c.first).value();
            const uint64_t second = c.firstUnknown ? *handleOf(c.second).value() : kUnknown;

            NativeWireWriter writer(wire.bufferFunctions());
            writer.handle(first).handle(second);
            // Only the real handle gets a reference. The call uses it up, and without it the local
            // object would lose its own.
            known.retainForCall();
            const auto result = wire.dispatchSync(c.funcId, writer.release());
            // Decoding reads the result's memory, so releaseResult has to come after it.
            EXPECT_THROW(decodeResultFrame(result.ptr, result.length, true, [](NativeWireReader &) {}), NativePanicException);
            wire.releaseResult(result);
        }
        // The locals of the row are gone here; a reference the failed call kept would hold the
        // count up.
        EXPECT_EQ(wire.olmLiveObjects(), liveBefore);
    }
}
