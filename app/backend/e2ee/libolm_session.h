#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct OlmSession;

namespace tolvic {

class LibolmAccount;

// An Olm message as it travels: type (0 pre-key, 1 normal) and base64 body.
struct OlmMessage {
    int type = 1;
    QByteArray body;
};

// Owns a libolm session; the memory is wiped on destruction. Every call hands the library its
// own copy of an input buffer, since the library overwrites its inputs.
class LibolmSession {
public:
    // An outbound session to the device with `identityKey` using its `oneTimeKey` (both base64).
    static LibolmSession createOutbound(LibolmAccount &account, const QByteArray &identityKey, const QByteArray &oneTimeKey);
    // An inbound session from a pre-key message, checked to come from `theirIdentityKey` (base64).
    static LibolmSession createInboundFrom(LibolmAccount &account, const QByteArray &theirIdentityKey, const QByteArray &preKeyMessage);
    static LibolmSession unpickle(const QByteArray &key, const QByteArray &pickle);

    LibolmSession(LibolmSession &&) noexcept;
    LibolmSession &operator=(LibolmSession &&) noexcept;
    ~LibolmSession();

    QByteArray pickle(const QByteArray &key) const;
    QString sessionId() const;
    OlmMessage encrypt(const QByteArray &plaintext);
    QByteArray decrypt(int messageType, const QByteArray &body);

    OlmSession *raw() const { return m_session; }

private:
    LibolmSession();
    [[noreturn]] void fail() const;

    std::unique_ptr<std::uint8_t[]> m_memory;
    OlmSession *m_session = nullptr;
};

} // namespace tolvic
