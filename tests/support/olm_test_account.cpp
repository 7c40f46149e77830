/*
 * Wraps a libolm account in the buffer it lives in and turns libolm's error results into
 * exceptions. Identity and one-time keys are read from the JSON that libolm writes. Encrypting to
 * a peer draws on both of the peer's keys, so it also changes the peer's account.
 */
#include "support/olm_test_account.h"

#include <olm/olm.h>
#include <openssl/rand.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <vector>

namespace tolvic::test {

namespace {

std::vector<std::uint8_t> randomBytes(std::size_t count)
{
    // A count of 0 is valid and gives an empty vector without asking OpenSSL.
    std::vector<std::uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

void check(std::size_t result, const char *what)
{
    if (result == olm_error())
        throw std::runtime_error(what);
}

} // namespace

struct OlmTestAccount::Impl {
    // Holds the account that `account` points into, so it must not be resized or moved elsewhere
    // once the account is set up.
    std::vector<std::uint8_t> memory;
    OlmAccount *account = nullptr;
};

OlmTestAccount::OlmTestAccount()
    : d(std::make_unique<Impl>())
{
    d->memory.resize(olm_account_size());
    d->account = olm_account(d->memory.data());
    auto random = randomBytes(olm_create_account_random_length(d->account));
    check(olm_create_account(d->account, random.data(), random.size()), "olm_create_account");
}

OlmTestAccount::~OlmTestAccount()
{
    // Wipes the key material before the buffer is freed along with `d`.
    olm_clear_account(d->account);
}

QByteArray OlmTestAccount::identityKeyCurve25519() const
{
    QByteArray keys(static_cast<qsizetype>(olm_account_identity_keys_length(d->account)), '\0');
    check(olm_account_identity_keys(d->account, keys.data(), keys.size()), "identity keys");
    return QJsonDocument::fromJson(keys).object().value(QStringLiteral("curve25519")).toString().toLatin1();
}

QByteArray OlmTestAccount::generateOneTimeKey()
{
    auto random = randomBytes(olm_account_generate_one_time_keys_random_length(d->account, 1));
    check(olm_account_generate_one_time_keys(d->account, 1, random.data(), random.size()), "generate keys");
    QByteArray keys(static_cast<qsizetype>(olm_account_one_time_keys_length(d->account)), '\0');
    check(olm_account_one_time_keys(d->account, keys.data(), keys.size()), "one-time keys");
    // The object maps key ids to keys and lists only unpublished ones. As each call marks its key
    // as published below, exactly one entry is here and begin() is the new key; without that step,
    // older keys would show up too.
    const QJsonObject curve = QJsonDocument::fromJson(keys).object().value(QStringLiteral("curve25519")).toObject();
    m_lastOneTimeKey = curve.begin().value().toString().toLatin1();
    olm_account_mark_keys_as_published(d->account);
    return m_lastOneTimeKey;
}

QByteArray OlmTestAccount::encryptPreKeyMessageTo(OlmTestAccount &peer, const QByteArray &plaintext)
{
    QByteArray peerIdentity = peer.identityKeyCurve25519();
    // Adds a key to the peer and replaces its lastOneTimeKey().
    QByteArray peerOneTimeKey = peer.generateOneTimeKey();
    std::vector<std::uint8_t> memory(olm_session_size());
    OlmSession *session = olm_session(memory.data());
    auto random = randomBytes(olm_create_outbound_session_random_length(session));
    check(olm_create_outbound_session(session, d->account, peerIdentity.constData(), peerIdentity.size(), peerOneTimeKey.constData(),
                                      peerOneTimeKey.size(), random.data(), random.size()),
          "outbound session");
    // A new outbound session has had no reply yet, so its first message must be of the pre-key
    // type.
    const std::size_t type = olm_encrypt_message_type(session);
    if (type != OLM_MESSAGE_TYPE_PRE_KEY)
        throw std::runtime_error("expected a pre-key message");
    auto encryptRandom = randomBytes(olm_encrypt_random_length(session));
    QByteArray out(static_cast<qsizetype>(olm_encrypt_message_length(session, plaintext.size())), '\0');
    check(olm_encrypt(session, plaintext.constData(), plaintext.size(), encryptRandom.data(), encryptRandom.size(), out.data(), out.size()),
          "encrypt");
    olm_clear_session(session);
    return out;
}

} // namespace tolvic::test
