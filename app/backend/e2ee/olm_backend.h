#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>

namespace tolvic {

// An Olm message as it travels: type (0 pre-key, 1 normal) and the base64 body.
struct OlmMessageParts {
    int type = 1;
    QString body;
};

// One Olm session of a back end. Keys and bodies are unpadded standard base64 text.
class OlmSessionObject {
public:
    virtual ~OlmSessionObject() = default;

    // Sealed under the installation's key.
    virtual QString pickle() const = 0;
    virtual QString sessionId() const = 0;
    virtual OlmMessageParts encrypt(const QString &plaintext) = 0;
    // Fails with the library's error when this session cannot read the message.
    virtual QString decrypt(int messageType, const QString &body) = 0;
};

// One Olm account of a back end.
class OlmAccountObject {
public:
    virtual ~OlmAccountObject() = default;

    // Sealed under the installation's key.
    virtual QString pickle() const = 0;
    // The Curve25519 identity key text.
    virtual QString identityKey() const = 0;
    // The unpublished one-time keys as "id#key", in the order the library lists them.
    virtual QStringList oneTimeKeys() const = 0;
    virtual void generateOneTimeKeys(std::size_t count) = 0;
    virtual void markKeysAsPublished() = 0;
    virtual std::unique_ptr<OlmSessionObject> createOutboundSession(const QString &identityKey, const QString &oneTimeKey) = 0;
    // A session from a pre-key message sent by the device with `theirIdentityKey`.
    virtual std::unique_ptr<OlmSessionObject> createInboundSession(const QString &theirIdentityKey, const QString &preKeyBody) = 0;
    // Removes the one-time key that `session` (an inbound session of this back end) was opened with.
    virtual void removeOneTimeKeys(OlmSessionObject &session) = 0;
};

// The Olm library behind a manager: in this process (libolm) or inside tolvic_native.
class OlmBackend {
public:
    virtual ~OlmBackend() = default;

    virtual std::unique_ptr<OlmAccountObject> createAccount() = 0;
    // Fails with the library's error when the pickle cannot be read.
    virtual std::unique_ptr<OlmAccountObject> restoreAccount(const QString &pickle) = 0;
    virtual std::unique_ptr<OlmSessionObject> restoreSession(const QString &pickle) = 0;
    // Whether distinct sessions may be restored, used and pickled on different threads at once.
    virtual bool sessionsWorkInParallel() const { return false; }
};

} // namespace tolvic
