/*
 * Wraps one libolm session in a movable owner and turns the library's error returns into
 * OlmException. The library builds its session object inside a buffer that this class allocates,
 * so m_session points into m_memory and both move together. The static functions start from an
 * empty session and fill it from an account or a pickle; the other methods work on the filled one.
 * Methods that write output ask the library for a length, allocate that much, make the call and
 * cut the buffer to the length returned.
 */
#include "backend/e2ee/libolm_session.h"

#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_util.h"
#include "backend/e2ee/olm_exception.h"

#include <olm/olm.h>

namespace tolvic {

// The buffer must exist before the library places its object in it; this holds because m_memory is
// declared before m_session and members are initialised in that order.
LibolmSession::LibolmSession()
    : m_memory(std::make_unique<std::uint8_t[]>(olm_session_size()))
    , m_session(olm_session(m_memory.get()))
{
}

// The heap buffer stays where it is, so the pointer into it remains valid. The source's pointer
// becomes null so that its destructor does not touch memory it no longer owns.
LibolmSession::LibolmSession(LibolmSession &&other) noexcept
    : m_memory(std::move(other.m_memory))
    , m_session(std::exchange(other.m_session, nullptr))
{
}

LibolmSession &LibolmSession::operator=(LibolmSession &&other) noexcept
{
    if (this != &other) {
        // The old session is wiped before the next assignment frees its buffer; afterwards the
        // pointer would dangle.
        if (m_session)
            olm_clear_session(m_session);
        m_memory = std::move(other.m_memory);
        m_session = std::exchange(other.m_session, nullptr);
    }
    return *this;
}

LibolmSession::~LibolmSession()
{
    if (m_session)
        olm_clear_session(m_session);
}

void LibolmSession::fail() const
{
    // The library keeps the error name in the session object, so this must run before that object
    // is cleared.
    throw OlmException(QString::fromLatin1(olm_session_last_error(m_session)));
}

LibolmSession LibolmSession::createOutbound(LibolmAccount &account, const QByteArray &identityKey, const QByteArray &oneTimeKey)
{
    LibolmSession session;
    SecureBytes random = olmRandom(olm_create_outbound_session_random_length(session.m_session));
    // If this fails, the exception text is copied first and then the local session is wiped as the
    // stack unwinds.
    if (olm_create_outbound_session(session.m_session, account.raw(), identityKey.constData(), static_cast<std::size_t>(identityKey.size()),
                                    oneTimeKey.constData(), static_cast<std::size_t>(oneTimeKey.size()), random.data(), random.size())
        == olm_error())
        session.fail();
    return session;
}

LibolmSession LibolmSession::createInboundFrom(LibolmAccount &account, const QByteArray &theirIdentityKey, const QByteArray &preKeyMessage)
{
    LibolmSession session;
    SecureBytes message(preKeyMessage);
    if (olm_create_inbound_session_from(session.m_session, account.raw(), theirIdentityKey.constData(),
                                        static_cast<std::size_t>(theirIdentityKey.size()), message.data(), message.size())
        == olm_error())
        session.fail();
    return session;
}

LibolmSession LibolmSession::unpickle(const QByteArray &key, const QByteArray &pickle)
{
    LibolmSession session;
    SecureBytes copy(pickle);
    if (olm_unpickle_session(session.m_session, key.constData(), static_cast<std::size_t>(key.size()), copy.data(), copy.size())
        == olm_error())
        session.fail();
    return session;
}

QByteArray LibolmSession::pickle(const QByteArray &key) const
{
    QByteArray out(static_cast<qsizetype>(olm_pickle_session_length(m_session)), '\0');
    const std::size_t length = olm_pickle_session(m_session, key.constData(), static_cast<std::size_t>(key.size()), out.data(),
                                                  static_cast<std::size_t>(out.size()));
    if (length == olm_error())
        fail();
    out.truncate(static_cast<qsizetype>(length));
    return out;
}

QString LibolmSession::sessionId() const
{
    QByteArray id(static_cast<qsizetype>(olm_session_id_length(m_session)), '\0');
    const std::size_t length = olm_session_id(m_session, id.data(), static_cast<std::size_t>(id.size()));
    if (length == olm_error())
        fail();
    return QString::fromLatin1(id.constData(), static_cast<qsizetype>(length));
}

OlmMessage LibolmSession::encrypt(const QByteArray &plaintext)
{
    OlmMessage message;
    // The type describes the next message to be encrypted, so it is asked for before olm_encrypt
    // runs.
    const std::size_t type = olm_encrypt_message_type(m_session);
    if (type == olm_error())
        fail();
    message.type = static_cast<int>(type);
    // The length can be 0 when the ratchet needs no new key for this message; olmRandom then
    // returns an empty buffer.
    SecureBytes random = olmRandom(olm_encrypt_random_length(m_session));
    message.body =
        QByteArray(static_cast<qsizetype>(olm_encrypt_message_length(m_session, static_cast<std::size_t>(plaintext.size()))), '\0');
    const std::size_t length = olm_encrypt(m_session, plaintext.constData(), static_cast<std::size_t>(plaintext.size()), random.data(),
                                           random.size(), message.body.data(), static_cast<std::size_t>(message.body.size()));
    if (length == olm_error())
        fail();
    message.body.truncate(static_cast<qsizetype>(length));
    return message;
}

QByteArray LibolmSession::decrypt(int messageType, const QByteArray &body)
{
    // Checked before the cast below: a type of -1 would otherwise become a huge unsigned number.
    if (messageType != OLM_MESSAGE_TYPE_PRE_KEY && messageType != OLM_MESSAGE_TYPE_MESSAGE)
        throw OlmException(QStringLiteral("BAD_MESSAGE_TYPE"));
    // The sizing call decodes the message in place and so destroys its buffer, which is why the
    // real decryption below starts from a second copy.
    SecureBytes sizing(body);
    const std::size_t maxLength =
        olm_decrypt_max_plaintext_length(m_session, static_cast<std::size_t>(messageType), sizing.data(), sizing.size());
    if (maxLength == olm_error())
        fail();
    SecureBytes message(body);
    QByteArray plaintext(static_cast<qsizetype>(maxLength), '\0');
    const std::size_t length = olm_decrypt(m_session, static_cast<std::size_t>(messageType), message.data(), message.size(),
                                           plaintext.data(), static_cast<std::size_t>(plaintext.size()));
    if (length == olm_error())
        fail();
    // maxLength is an upper bound, so the unused zero bytes at the end are cut off.
    plaintext.truncate(static_cast<qsizetype>(length));
    return plaintext;
}

} // namespace tolvic
