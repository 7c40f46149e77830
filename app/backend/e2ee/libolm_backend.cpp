/*
 * Adapts the libolm wrappers LibolmAccount and LibolmSession to the text-based interfaces that the
 * managers use. The backend creates or restores an account or session and wraps it in an object
 * that carries the installation key, so the object can seal its own pickle at any time. An account
 * object hands the same key to the sessions it opens. Restoring tries the keys in a fixed order,
 * while sealing uses the installation key alone, so a pickle read under an older key moves to the
 * installation key the next time it is written.
 */
#include "backend/e2ee/libolm_backend.h"

#include "backend/e2ee/olm_exception.h"

#include <exception>
#include <optional>

namespace tolvic {

namespace {

class LibolmSessionObject : public OlmSessionObject {
public:
    // The key is kept beside the session because pickle() takes no argument and has to know what
    // to seal under.
    LibolmSessionObject(LibolmSession session, QByteArray key)
        : m_session(std::move(session))
        , m_key(std::move(key))
    {
    }

    QString pickle() const override { return QString::fromLatin1(m_session.pickle(m_key)); }
    // A session's id never changes: computed (a hash) once, not for every message over it.
    QString sessionId() const override
    {
        // Filled on the first call through a mutable member, so this const method writes; two
        // threads must not make the first call on one object at the same time.
        if (!m_sessionId)
            m_sessionId = m_session.sessionId();
        return *m_sessionId;
    }

    OlmMessageParts encrypt(const QString &plaintext) override
    {
        const OlmMessage message = m_session.encrypt(plaintext.toUtf8());
        OlmMessageParts parts;
        parts.type = message.type;
        parts.body = QString::fromLatin1(message.body);
        return parts;
    }

    QString decrypt(int messageType, const QString &body) override
    {
        return QString::fromUtf8(m_session.decrypt(messageType, body.toUtf8()));
    }

    LibolmSession &session() { return m_session; }

private:
    LibolmSession m_session;
    QByteArray m_key;
    mutable std::optional<QString> m_sessionId;
};

class LibolmAccountObject : public OlmAccountObject {
public:
    LibolmAccountObject(LibolmAccount account, QByteArray key)
        : m_account(std::move(account))
        , m_key(std::move(key))
    {
    }

    QString pickle() const override { return QString::fromLatin1(m_account.pickle(m_key)); }
    QString identityKey() const override { return m_account.identityKey(); }

    QStringList oneTimeKeys() const override
    {
        QStringList texts;
        for (const auto &key : m_account.oneTimeKeys())
            texts.append(key.text());
        return texts;
    }

    void generateOneTimeKeys(std::size_t count) override { m_account.generateOneTimeKeys(count); }
    void markKeysAsPublished() override { m_account.markKeysAsPublished(); }

    std::unique_ptr<OlmSessionObject> createOutboundSession(const QString &identityKey, const QString &oneTimeKey) override
    {
        // If the library refuses the keys, createOutbound throws before an object is made, so the
        // caller gets an exception and not a null pointer.
        return std::make_unique<LibolmSessionObject>(
            LibolmSession::createOutbound(m_account, identityKey.toLatin1(), oneTimeKey.toLatin1()), m_key);
    }

    std::unique_ptr<OlmSessionObject> createInboundSession(const QString &theirIdentityKey, const QString &preKeyBody) override
    {
        return std::make_unique<LibolmSessionObject>(
            LibolmSession::createInboundFrom(m_account, theirIdentityKey.toLatin1(), preKeyBody.toLatin1()), m_key);
    }

    void removeOneTimeKeys(OlmSessionObject &session) override
    {
        // The interface accepts a session of another back end, but only an object of this class
        // holds a LibolmSession that the library call below can read.
        auto *own = dynamic_cast<LibolmSessionObject *>(&session);
        if (own == nullptr)
            throw OlmException(QStringLiteral("BAD_SESSION"));
        m_account.removeOneTimeKeys(own->session());
    }

private:
    LibolmAccount m_account;
    QByteArray m_key;
};

} // namespace

LibolmBackend::LibolmBackend(PickleKeys keys)
    : m_keys(std::move(keys))
{
}

std::unique_ptr<OlmAccountObject> LibolmBackend::createAccount()
{
    return std::make_unique<LibolmAccountObject>(LibolmAccount::create(), m_keys.installationKey);
}

std::unique_ptr<OlmAccountObject> LibolmBackend::restoreAccount(const QString &pickle)
{
    // Whichever key opened the pickle, the object gets the installation key for sealing.
    return std::make_unique<LibolmAccountObject>(restoreAccount(m_keys, pickle.toUtf8()), m_keys.installationKey);
}

std::unique_ptr<OlmSessionObject> LibolmBackend::restoreSession(const QString &pickle)
{
    return std::make_unique<LibolmSessionObject>(restoreSession(m_keys, pickle.toUtf8()), m_keys.installationKey);
}

LibolmAccount LibolmBackend::restoreAccount(const PickleKeys &keys, const QByteArray &pickle)
{
    try {
        // A failure here only means that the next key is tried, so its error is dropped.
        return LibolmAccount::unpickle(keys.installationKey, pickle);
    } catch (const std::exception &) {
    }
    if (keys.legacyStaticKey) {
        try {
            return LibolmAccount::unpickle(*keys.legacyStaticKey, pickle);
        } catch (const std::exception &) {
        }
    }
    // The last attempt has no handler: if it fails as well, the caller sees the error for the
    // empty key, not those of the earlier attempts.
    return LibolmAccount::unpickle(QByteArray(), pickle);
}

LibolmSession LibolmBackend::restoreSession(const PickleKeys &keys, const QByteArray &pickle)
{
    // With no second key to try, the error of the one attempt goes straight to the caller.
    if (!keys.legacyStaticKey)
        return LibolmSession::unpickle(keys.installationKey, pickle);
    try {
        return LibolmSession::unpickle(keys.installationKey, pickle);
    } catch (const std::exception &) {
    }
    // Sessions have no attempt under the empty key, so this failure is the one reported.
    return LibolmSession::unpickle(*keys.legacyStaticKey, pickle);
}

} // namespace tolvic
