#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvic {

// Seals short secrets (tokens) with AES-256-GCM under a 32-byte key. A sealed text is
// "tvs1:" followed by the base64 of nonce (12 bytes), ciphertext and tag (16 bytes);
// `context` is bound as associated data so that a sealed value only opens where it was sealed.
class SecretCipher {
public:
    static constexpr int kKeySize = 32;

    static QString seal(const QByteArray &key, const QString &plain, const QByteArray &context);
    // Whether `stored` has the sealed form (anything else is a clear value of an earlier version).
    static bool isSealed(const QString &stored);
    // The clear text; none when the value is damaged, sealed under another key or another context.
    static std::optional<QString> open(const QByteArray &key, const QString &stored, const QByteArray &context);
};

} // namespace tolvic
