/*
 * Wraps a libolm account in a movable C++ owner. The object holds the raw buffer and the account
 * pointer libolm placed in it; create and unpickle fill a blank account, and the other methods
 * work on that pointer. Calls that can fail return olm_error(), which fail() turns into an
 * OlmException.
 */
#include "backend/e2ee/libolm_account.h"

#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/libolm_util.h"
#include "backend/e2ee/olm_exception.h"

#include <olm/olm.h>

#include <nlohmann/json.hpp>

namespace tolvic {

// libolm builds the account inside memory supplied by the caller, so m_memory has to be
// initialised before m_account.
LibolmAccount::LibolmAccount()
    : m_memory(std::make_unique<std::uint8_t[]>(olm_account_size()))
    , m_account(olm_account(m_memory.get()))
{
}

// Nulling the source pointer keeps its destructor from clearing an account that now belongs to
// this object.
LibolmAccount::LibolmAccount(LibolmAccount &&other) noexcept
    : m_memory(std::move(other.m_memory))
    , m_account(std::exchange(other.m_account, nullptr))
{
}

LibolmAccount &LibolmAccount::operator=(LibolmAccount &&other) noexcept
{
    if (this != &other) {
        // The old account must be cleared before the next line frees its buffer. The
        // self-assignment test keeps an object from wiping its own account here.
        if (m_account)
            olm_clear_account(m_account);
        m_memory = std::move(other.m_memory);
        m_account = std::exchange(other.m_account, nullptr);
    }
    return *this;
}

// Clearing wipes the key material while the buffer still exists, as members are destroyed after
// this body. The pointer is null in a moved-from object.
LibolmAccount::~LibolmAccount()
{
    if (m_account)
        olm_clear_account(m_account);
}

void LibolmAccount::fail() const
{
    throw OlmException(QString::fromLatin1(olm_account_last_error(m_account)));
}

LibolmAccount LibolmAccount::create()
{
    LibolmAccount account;
    SecureBytes random = olmRandom(olm_create_account_random_length(account.m_account));
    if (olm_create_account(account.m_account, random.data(), random.size()) == olm_error())
        account.fail();
    return account;
}

LibolmAccount LibolmAccount::unpickle(const QByteArray &key, const QByteArray &pickle)
{
    LibolmAccount account;
    // libolm decodes a pickle in place and so overwrites its input; the copy keeps the caller's
    // bytes intact.
    SecureBytes copy(pickle);
    if (olm_unpickle_account(account.m_account, key.constData(), static_cast<std::size_t>(key.size()), copy.data(), copy.size())
        == olm_error())
        account.fail();
    return account;
}

QByteArray LibolmAccount::pickle(const QByteArray &key) const
{
    QByteArray out(static_cast<qsizetype>(olm_pickle_account_length(m_account)), '\0');
    const std::size_t length = olm_pickle_account(m_account, key.constData(), static_cast<std::size_t>(key.size()), out.data(),
                                                  static_cast<std::size_t>(out.size()));
    // The error value is the largest size_t, so it has to be ruled out before `length` is used as
    // a size.
    if (length == olm_error())
        fail();
    out.truncate(static_cast<qsizetype>(length));
    return out;
}

// libolm answers a JSON object that also holds the Ed25519 signing key; only the Curve25519 key is
// returned.
QString LibolmAccount::identityKey() const
{
    QByteArray keys(static_cast<qsizetype>(olm_account_identity_keys_length(m_account)), '\0');
    const std::size_t length = olm_account_identity_keys(m_account, keys.data(), static_cast<std::size_t>(keys.size()));
    if (length == olm_error())
        fail();
    const auto json = nlohmann::json::parse(keys.constData(), keys.constData() + length);
    return QString::fromStdString(json.at("curve25519").get<std::string>());
}

// Lists only keys not yet marked as published, so the result is empty right after
// markKeysAsPublished.
std::vector<OneTimeKey> LibolmAccount::oneTimeKeys() const
{
    QByteArray keys(static_cast<qsizetype>(olm_account_one_time_keys_length(m_account)), '\0');
    const std::size_t length = olm_account_one_time_keys(m_account, keys.data(), static_cast<std::size_t>(keys.size()));
    if (length == olm_error())
        fail();
    // The order of the library's JSON text is the order of the keys.
    const auto json = nlohmann::ordered_json::parse(keys.constData(), keys.constData() + length);
    std::vector<OneTimeKey> result;
    for (const auto &[id, key] : json.at("curve25519").items())
        result.push_back(OneTimeKey{QString::fromStdString(id), QString::fromStdString(key.get<std::string>())});
    return result;
}

// The random bytes needed depend on `count`, so the length is asked for first. Going beyond the
// account's maximum makes libolm drop its oldest keys.
void LibolmAccount::generateOneTimeKeys(std::size_t count)
{
    SecureBytes random = olmRandom(olm_account_generate_one_time_keys_random_length(m_account, count));
    if (olm_account_generate_one_time_keys(m_account, count, random.data(), random.size()) == olm_error())
        fail();
}

// Changes only the account in memory; it has to be pickled and saved again for the mark to last.
void LibolmAccount::markKeysAsPublished()
{
    olm_account_mark_keys_as_published(m_account);
}

// Drops the one-time key that the inbound session used, so it cannot open another one. Fails when
// the account holds no matching key.
void LibolmAccount::removeOneTimeKeys(LibolmSession &session)
{
    if (olm_remove_one_time_keys(m_account, session.raw()) == olm_error())
        fail();
}

std::size_t LibolmAccount::maxNumberOfOneTimeKeys() const
{
    return olm_account_max_number_of_one_time_keys(m_account);
}

} // namespace tolvic
