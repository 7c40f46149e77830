#pragma once

#include "backend/native/native_handle.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

// The legacy Olm objects of tolvic_native. Every call below finds the started bridge and fails
// with NativeBridgeStateException before NativeBridge::init() has finished. Calls that can fail
// with the library's text throw NativeErrorException carrying it unchanged.
namespace tolvic::olm_native {

class Session;
class Message;

class Account : public NativeHandle {
public:
    using NativeHandle::NativeHandle;

    // Account.new
    static Account create();
    static Account unpickle(const QString &pickle);

    Session createInboundSession(const Message &message) const;
    Session createOutboundSession(const QString &identityKey, const QString &oneTimeKey) const;
    void generateOneTimeKeys(uint64_t count) const;
    // JSON object text; "curve25519" holds the identity key.
    QString identityKeys() const;
    void markKeysAsPublished() const;
    // JSON object text; "curve25519" maps key id to key for the unpublished one-time keys.
    QString oneTimeKeys() const;
    // Sealed under the key given to setPickleKey.
    QString pickle() const;
    std::optional<int32_t> removeOneTimeKeys(const Session &session) const;
};

class Session : public NativeHandle {
public:
    using NativeHandle::NativeHandle;

    static Session unpickle(const QString &pickle);

    QString decrypt(const Message &message) const;
    Message encrypt(const QString &plaintext) const;
    QString pickle() const;
    QString sessionId() const;
};

class Message : public NativeHandle {
public:
    using NativeHandle::NativeHandle;

    // `messageType` 0 is a pre-key message, 1 a normal one; `ciphertext` is the base64 body.
    static Message fromParts(const QString &ciphertext, uint64_t messageType);

    std::pair<uint32_t, QString> messageData() const;
};

void libolmInit();

// The installation's key under which the library seals account and session pickles; must be
// set before anything is pickled or unpickled.
void setPickleKey(const QByteArray &key);

} // namespace tolvic::olm_native
