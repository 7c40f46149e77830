#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

struct OlmAccount;

namespace tolvic {

class LibolmSession;

// One-time key as the Olm library lists it: key id and public Curve25519 key, both base64.
struct OneTimeKey {
    QString keyId;
    QString key;
    // Key id, "#", key: the form the server stores and hands out.
    QString text() const { return keyId + QLatin1Char('#') + key; }
};

// Owns a libolm account (identity keys and one-time keys); the memory is wiped on destruction.
class LibolmAccount {
public:
    // A new account from fresh secure random bytes.
    static LibolmAccount create();
    // Reads an encrypted libolm account pickle under `key` (any length, empty included);
    // fails with OlmException ("BAD_ACCOUNT_KEY", "INVALID_BASE64", ...).
    static LibolmAccount unpickle(const QByteArray &key, const QByteArray &pickle);

    LibolmAccount(LibolmAccount &&) noexcept;
    LibolmAccount &operator=(LibolmAccount &&) noexcept;
    ~LibolmAccount();

    QByteArray pickle(const QByteArray &key) const;

    // The Curve25519 identity key, unpadded base64.
    QString identityKey() const;
    // Unpublished one-time keys in the order the library lists them.
    std::vector<OneTimeKey> oneTimeKeys() const;
    void generateOneTimeKeys(std::size_t count);
    void markKeysAsPublished();
    // Removes the one-time key that `session` (an inbound session) was opened with.
    void removeOneTimeKeys(LibolmSession &session);
    std::size_t maxNumberOfOneTimeKeys() const;

    OlmAccount *raw() const { return m_account; }

private:
    LibolmAccount();
    [[noreturn]] void fail() const;

    std::unique_ptr<std::uint8_t[]> m_memory;
    OlmAccount *m_account = nullptr;
};

} // namespace tolvic
