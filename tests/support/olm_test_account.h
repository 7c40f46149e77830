#pragma once

#include <QByteArray>

#include <memory>

namespace tolvic::test {

// A bare libolm account for tests that need real Olm messages, independent of the app's managers.
class OlmTestAccount {
public:
    OlmTestAccount();
    ~OlmTestAccount();
    OlmTestAccount(const OlmTestAccount &) = delete;
    OlmTestAccount &operator=(const OlmTestAccount &) = delete;

    QByteArray identityKeyCurve25519() const; // unpadded base64
    // Generates one one-time key and answers it (unpadded base64).
    QByteArray generateOneTimeKey();
    QByteArray lastOneTimeKey() const { return m_lastOneTimeKey; }

    // Opens an outbound session to `peer` with a fresh one-time key of the peer and encrypts
    // `plaintext`: answers the base64 pre-key message.
    QByteArray encryptPreKeyMessageTo(OlmTestAccount &peer, const QByteArray &plaintext);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    QByteArray m_lastOneTimeKey;
};

} // namespace tolvic::test
