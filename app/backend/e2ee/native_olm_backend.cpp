#include "backend/e2ee/native_olm_backend.h"

#include "backend/e2ee/olm_exception.h"
#include "backend/logger.h"
#include "backend/native/olm_native.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <cstdio>

namespace tolvic {

namespace {

// The line goes through the standard output's buffer. It is pushed out at once only while the
// log level asks for debug lines: a flush is one write to the terminal or pipe per native call,
// 75 of them for one message to a group of 25 members with 3 devices each.
void reportDuration(const QElapsedTimer &timer)
{
    std::printf("Executed in %lld ms\n", static_cast<long long>(timer.elapsed()));
    const LogLevel level = Logger::level();
    if (level != LogLevel::off && static_cast<int>(level) <= static_cast<int>(LogLevel::debug))
        std::fflush(stdout);
}

class NativeSessionObject : public OlmSessionObject {
public:
    explicit NativeSessionObject(olm_native::Session session)
        : m_session(std::move(session))
    {
    }

    QString pickle() const override { return m_session.pickle(); }
    QString sessionId() const override { return m_session.sessionId(); }

    OlmMessageParts encrypt(const QString &plaintext) override
    {
        QElapsedTimer timer;
        timer.start();
        // The message handle is released when this scope ends, also on failure.
        const olm_native::Message message = m_session.encrypt(plaintext);
        reportDuration(timer);
        const auto [type, body] = message.messageData();
        OlmMessageParts parts;
        parts.type = static_cast<int>(type);
        parts.body = body;
        return parts;
    }

    QString decrypt(int messageType, const QString &body) override
    {
        const olm_native::Message message = olm_native::Message::fromParts(body, static_cast<std::uint64_t>(messageType));
        QElapsedTimer timer;
        timer.start();
        QString plaintext = m_session.decrypt(message);
        reportDuration(timer);
        return plaintext;
    }

    const olm_native::Session &handle() const { return m_session; }

private:
    olm_native::Session m_session;
};

class NativeAccountObject : public OlmAccountObject {
public:
    explicit NativeAccountObject(olm_native::Account account)
        : m_account(std::move(account))
    {
    }

    QString pickle() const override { return m_account.pickle(); }

    QString identityKey() const override
    {
        const auto json = nlohmann::json::parse(m_account.identityKeys().toStdString());
        return QString::fromStdString(json.at("curve25519").get<std::string>());
    }

    // The "curve25519" members of oneTimeKeys(), in the order of the JSON text.
    QStringList oneTimeKeys() const override
    {
        const auto json = nlohmann::ordered_json::parse(m_account.oneTimeKeys().toStdString());
        QStringList texts;
        for (const auto &[id, key] : json.at("curve25519").items())
            texts.append(QString::fromStdString(id) + QLatin1Char('#') + QString::fromStdString(key.get<std::string>()));
        return texts;
    }

    void generateOneTimeKeys(std::size_t count) override { m_account.generateOneTimeKeys(count); }
    void markKeysAsPublished() override { m_account.markKeysAsPublished(); }

    std::unique_ptr<OlmSessionObject> createOutboundSession(const QString &identityKey, const QString &oneTimeKey) override
    {
        return std::make_unique<NativeSessionObject>(m_account.createOutboundSession(identityKey, oneTimeKey));
    }

    // The library reads the sender's key from the message itself; the caller has checked it.
    std::unique_ptr<OlmSessionObject> createInboundSession(const QString &, const QString &preKeyBody) override
    {
        const olm_native::Message message = olm_native::Message::fromParts(preKeyBody, 0);
        return std::make_unique<NativeSessionObject>(m_account.createInboundSession(message));
    }

    void removeOneTimeKeys(OlmSessionObject &session) override
    {
        auto *own = dynamic_cast<NativeSessionObject *>(&session);
        if (own == nullptr)
            throw OlmException(QStringLiteral("BAD_SESSION"));
        m_account.removeOneTimeKeys(own->handle());
    }

private:
    olm_native::Account m_account;
};

} // namespace

std::unique_ptr<OlmAccountObject> NativeOlmBackend::createAccount()
{
    return std::make_unique<NativeAccountObject>(olm_native::Account::create());
}

std::unique_ptr<OlmAccountObject> NativeOlmBackend::restoreAccount(const QString &pickle)
{
    return std::make_unique<NativeAccountObject>(olm_native::Account::unpickle(pickle));
}

std::unique_ptr<OlmSessionObject> NativeOlmBackend::restoreSession(const QString &pickle)
{
    return std::make_unique<NativeSessionObject>(olm_native::Session::unpickle(pickle));
}

} // namespace tolvic
