#pragma once

// Recording stand-ins for what the encryption managers reach outside themselves: the signed-in
// user's session rows and account pickle, the device rows' identity keys, the two pre-key
// operations of the server, and the secure storage of the pickle keys. Every call yields to the
// event loop first, as a database or server call would, so that managers can interleave.

#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_services.h"
#include "backend/server_exceptions.h"

#include <QStringList>

#include <qcoro/qcorotimer.h>

#include "support/run_task.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic::test {

inline QCoro::Task<> yieldFor(int milliseconds)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds));
}

class FakeE2eeStore : public E2eeStore {
public:
    std::vector<StoredSession> sessions;
    std::optional<QString> accountPickle;
    bool signedIn = true;
    // Device rows: present with an identity key, or present with none (empty text).
    std::map<QString, QString> deviceIdentityKeys;
    // Every write, in order ("insertSession <device>", "saveSessionPickle <id>", "saveAccountPickle", ...).
    QStringList writes;
    int delayMs = 0;

    std::vector<StoredSession> rowsOf(const QString &deviceId) const
    {
        std::vector<StoredSession> rows;
        for (const auto &row : sessions) {
            if (row.deviceId == deviceId)
                rows.push_back(row);
        }
        return rows;
    }

    QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) override
    {
        co_await yieldFor(delayMs);
        std::vector<StoredSession> rows;
        for (const auto &row : sessions) {
            if (row.deviceId == deviceId && !row.invalid)
                rows.push_back(row);
        }
        co_return rows;
    }
    QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) override
    {
        co_await yieldFor(delayMs);
        std::vector<StoredSession> rows;
        for (const auto &row : sessions) {
            if (row.deviceId == deviceId && row.sessionId == sessionId)
                rows.push_back(row);
        }
        co_return rows;
    }
    QCoro::Task<> insertSession(StoredSession row) override
    {
        co_await yieldFor(delayMs);
        writes.append(QStringLiteral("insertSession ") + row.deviceId);
        sessions.push_back(row);
    }
    QCoro::Task<> saveSessionPickle(QString id, QString deviceId, QString sessionPickle) override
    {
        co_await yieldFor(delayMs);
        writes.append(QStringLiteral("saveSessionPickle ") + id);
        for (auto &row : sessions) {
            if (row.id == id && row.deviceId == deviceId)
                row.sessionPickle = sessionPickle;
        }
    }
    QCoro::Task<std::optional<QString>> loadAccountPickle() override
    {
        co_await yieldFor(delayMs);
        // Copies first: GCC 12 moves from the operand of `co_return` even when it is a member.
        std::optional<QString> copy = accountPickle;
        co_return copy;
    }
    QCoro::Task<> saveAccountPickle(QString pickle) override
    {
        co_await yieldFor(delayMs);
        if (!signedIn)
            throw TextException(QStringLiteral("No logged in user"));
        writes.append(QStringLiteral("saveAccountPickle"));
        accountPickle = pickle;
    }
    QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) override
    {
        co_await yieldFor(delayMs);
        auto it = deviceIdentityKeys.find(deviceId);
        if (it == deviceIdentityKeys.end() || it->second.isEmpty())
            co_return std::nullopt;
        std::optional<QString> copy = it->second;
        co_return copy;
    }
    QCoro::Task<> storeDeviceIdentityKeyIfMissing(QString deviceId, QString identityKey) override
    {
        co_await yieldFor(delayMs);
        auto it = deviceIdentityKeys.find(deviceId);
        if (it != deviceIdentityKeys.end() && it->second.isEmpty()) {
            writes.append(QStringLiteral("storeIdentityKey ") + deviceId);
            it->second = identityKey;
        }
    }
};

// The server's one-time key store, shared by the devices of a test.
struct FakeKeyDirectory {
    std::map<QString, std::deque<QString>> keys;
    std::map<QString, QString> identityKeys;

    void publish(const QString &deviceId, const QString &identityKey, const QStringList &keyTexts)
    {
        identityKeys[deviceId] = identityKey;
        for (const auto &text : keyTexts)
            keys[deviceId].push_back(text);
    }
};

// The pre-key operations as one device calls them.
class FakePreKeyServer : public PreKeyServer {
public:
    FakePreKeyServer(std::shared_ptr<FakeKeyDirectory> directory, QString ownDeviceId)
        : m_directory(std::move(directory))
        , m_ownDeviceId(std::move(ownDeviceId))
    {
    }

    QStringList reserveCalls;
    QStringList replaceCalls; // "<reservedById> <newKey>"
    bool failReplace = false;
    int reserveDelayMs = 0;
    int replaceDelayMs = 0;

    QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) override
    {
        reserveCalls.append(deviceId);
        co_await yieldFor(reserveDelayMs);
        auto &queue = m_directory->keys[deviceId];
        if (queue.empty())
            throw GraphQLException(QStringLiteral("No pre-keys available for that device"));
        ReservedPreKey reserved;
        reserved.key = queue.front();
        queue.pop_front();
        reserved.deviceId = deviceId;
        reserved.identityKey = m_directory->identityKeys[deviceId];
        co_return reserved;
    }

    QCoro::Task<> replacePreKey(QString reservedById, QString newKey) override
    {
        replaceCalls.append(reservedById + QLatin1Char(' ') + newKey);
        co_await yieldFor(replaceDelayMs);
        if (failReplace)
            throw GraphQLException(QStringLiteral("replace refused"));
        m_directory->keys[m_ownDeviceId].push_back(newKey);
    }

private:
    std::shared_ptr<FakeKeyDirectory> m_directory;
    QString m_ownDeviceId;
};

class FixedPickleKeys : public PickleKeySource {
public:
    explicit FixedPickleKeys(PickleKeys keys)
        : m_keys(std::move(keys))
    {
    }
    QCoro::Task<PickleKeys> pickleKeys() override
    {
        PickleKeys copy = m_keys;
        co_return copy;
    }

private:
    PickleKeys m_keys;
};

// One device of a test: its pickle keys, its store and its view of the fake key server.
struct FakeDevice {
    QString id;
    E2eeImpl impl = E2eeImpl::vodozemac;
    PickleKeys keys;
    std::shared_ptr<FakeE2eeStore> store = std::make_shared<FakeE2eeStore>();
    std::shared_ptr<FakePreKeyServer> server;
    QString identityKey;

    E2eeServices services() const
    {
        E2eeServices s;
        s.store = store;
        s.preKeyServer = server;
        s.pickleKeys = std::make_shared<FixedPickleKeys>(keys);
        return s;
    }

    // A manager over the stored account, as a batch of work makes one.
    std::unique_ptr<E2eeManager> manager(std::optional<E2eeImpl> as = std::nullopt) const
    {
        return runSync(makeE2eeManager(as.value_or(impl), store->accountPickle, services()));
    }
};

// Registers a device as sign-in does: new account, keys to the server, pickle into the user row.
inline FakeDevice registerFakeDevice(const std::shared_ptr<FakeKeyDirectory> &directory, const QString &id,
                                     const QByteArray &installationKey, E2eeImpl impl = E2eeImpl::vodozemac)
{
    FakeDevice device;
    device.id = id;
    device.impl = impl;
    device.keys.installationKey = installationKey;
    device.server = std::make_shared<FakePreKeyServer>(directory, id);
    auto manager = device.manager();
    const auto [identityKey, oneTimeKeys] = runSync(manager->createAccount());
    directory->publish(id, identityKey, oneTimeKeys);
    runSync(manager->publishKeys());
    device.store->accountPickle = manager->getAccountPickle();
    device.identityKey = identityKey;
    manager->dispose();
    return device;
}

} // namespace tolvic::test
