/*
 * Forwards the Olm account, session and message calls to the function table of the one
 * NativeBridge instance, adding no state and no checks. Member calls pass `*this` as the handle to
 * work on, and what the bridge returns goes straight back. Nothing is caught here, so a bridge
 * exception reaches the caller as thrown.
 */
#include "backend/native/olm_native.h"

#include "backend/native/native_bridge.h"

namespace tolvic::olm_native {

namespace {
// Asked for on every call and not kept, so a call made too early fails alone and a later one can
// still succeed.
NativeBridgeApi &api()
{
    return NativeBridge::instance().api();
}
} // namespace

Account Account::create()
{
    return api().accountNew();
}
Account Account::unpickle(const QString &pickle)
{
    return api().accountUnpickle(pickle);
}

Session Account::createInboundSession(const Message &message) const
{
    return api().accountCreateInboundSession(*this, message);
}

Session Account::createOutboundSession(const QString &identityKey, const QString &oneTimeKey) const
{
    return api().accountCreateOutboundSession(*this, identityKey, oneTimeKey);
}

// In Olm one-time keys are part of the account's state: a pickle taken before this call does not
// hold the new ones.
void Account::generateOneTimeKeys(uint64_t count) const
{
    api().accountGenerateOneTimeKeys(*this, count);
}
QString Account::identityKeys() const
{
    return api().accountIdentityKeys(*this);
}
// Belongs after the server has taken the keys from oneTimeKeys(): once marked they are no longer
// listed there, so marking early would leave them unsent.
void Account::markKeysAsPublished() const
{
    api().accountMarkKeysAsPublished(*this);
}
QString Account::oneTimeKeys() const
{
    return api().accountOneTimeKeys(*this);
}
QString Account::pickle() const
{
    return api().accountPickle(*this);
}

std::optional<int32_t> Account::removeOneTimeKeys(const Session &session) const
{
    return api().accountRemoveOneTimeKeys(*this, session);
}

Session Session::unpickle(const QString &pickle)
{
    return api().sessionUnpickle(pickle);
}
QString Session::decrypt(const Message &message) const
{
    return api().sessionDecrypt(*this, message);
}
Message Session::encrypt(const QString &plaintext) const
{
    return api().sessionEncrypt(*this, plaintext);
}
QString Session::pickle() const
{
    return api().sessionPickle(*this);
}
QString Session::sessionId() const
{
    return api().sessionSessionId(*this);
}

Message Message::fromParts(const QString &ciphertext, uint64_t messageType)
{
    return api().messageFromParts(ciphertext, messageType);
}

std::pair<uint32_t, QString> Message::messageData() const
{
    return api().messageMessageData(*this);
}

void libolmInit()
{
    api().libolmInit();
}

void setPickleKey(const QByteArray &key)
{
    api().setPickleKey(key);
}

} // namespace tolvic::olm_native
