#pragma once

// Stand-ins for what the encryption managers reach outside themselves: one user's stored session
// rows, account pickle and device identity keys; the two pre-key operations of the server; the
// secure storage of the pickle keys. Every call yields to the event loop first, as a database or
// server call would, so that managers can interleave. Also the caller's side of a step: commit the
// outcome's change, release the lock, replace the used key.

#include "backend/async/task_scope.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_services.h"
#include "backend/native/native_bridge.h"
#include "backend/server_exceptions.h"

#include <QStringList>

#include <qcoro/qcorotimer.h>

#include "support/gate.h"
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

// The process-wide native bridge, started on first use (the legacy back end needs it).
inline void startNativeBridgeOnce()
{
    static bool started = [] {
        runSync(NativeBridge::init());
        return true;
    }();
    (void)started;
}

// One user's stored state in memory. A commit is all or nothing, as a transaction is.
class FakeE2eeStore : public E2eeStore {
public:
    std::vector<StoredSession> sessions;
    std::optional<QString> accountPickle;
    // Whether the user's own row exists: an account change without it fails the whole commit.
    bool hasUserRow = true;
    // Device rows: present with an identity key, or present with none (empty text).
    std::map<QString, QString> deviceIdentityKeys;
    // Every write, in order ("insertSession <device>", "saveSessionPickle <id>", "saveAccountPickle",
    // "storeIdentityKey <device>").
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
    QCoro::Task<std::optional<QString>> loadAccountPickle() override
    {
        co_await yieldFor(delayMs);
        // Copies first: GCC 12 moves from the operand of `co_return` even when it is a member.
        std::optional<QString> copy = accountPickle;
        co_return copy;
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
    QCoro::Task<> commit(E2eeStateChange change) override
    {
        co_await yieldFor(delayMs);
        apply(change);
    }

    // The change as one transaction would write it.
    void apply(const E2eeStateChange &change)
    {
        if (change.accountPickle && !hasUserRow)
            throw TextException(QStringLiteral("The signed-in user has no row to hold the account"));
        for (const auto &row : change.newSessions) {
            writes.append(QStringLiteral("insertSession ") + row.deviceId);
            sessions.push_back(row);
        }
        for (const auto &update : change.sessionUpdates) {
            writes.append(QStringLiteral("saveSessionPickle ") + update.id);
            for (auto &row : sessions) {
                if (row.id == update.id && row.deviceId == update.deviceId)
                    row.sessionPickle = update.sessionPickle;
            }
        }
        if (change.identityKeyIfMissing) {
            auto it = deviceIdentityKeys.find(change.identityKeyIfMissing->deviceId);
            if (it != deviceIdentityKeys.end() && it->second.isEmpty()) {
                writes.append(QStringLiteral("storeIdentityKey ") + it->first);
                it->second = change.identityKeyIfMissing->identityKey;
            }
        }
        if (change.accountPickle) {
            writes.append(QStringLiteral("saveAccountPickle"));
            accountPickle = change.accountPickle;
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
    // When set, reservations wait here before the server answers.
    std::shared_ptr<Gate> reserveGate;

    QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) override
    {
        reserveCalls.append(deviceId);
        co_await yieldFor(reserveDelayMs);
        std::shared_ptr<Gate> gate = reserveGate;
        if (gate)
            co_await gate->wait();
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

inline E2eeServices fixedServices(std::shared_ptr<E2eeStore> store, std::shared_ptr<PreKeyServer> server, PickleKeys keys,
                                  std::shared_ptr<TaskScope> scope)
{
    E2eeServices services;
    services.store = std::move(store);
    services.preKeyServer = std::move(server);
    services.pickleKeys = std::make_shared<FixedPickleKeys>(std::move(keys));
    services.scope = std::move(scope);
    return services;
}

// The caller's side of an encrypt with no rows of its own: commit the change through the store,
// release the lock.
inline QCoro::Task<EncryptionResult> encryptAndCommit(std::shared_ptr<E2eeManager> manager, std::shared_ptr<E2eeStore> store,
                                                      QString deviceId, QString plaintext)
{
    E2eeOutcome<EncryptionResult> outcome = co_await manager->encrypt(deviceId, plaintext);
    E2eeStateChange change = outcome.change;
    co_await store->commit(change);
    outcome.lock.release();
    EncryptionResult result = outcome.value;
    co_return result;
}

// The same for a decrypt, followed by the replacement of a used one-time key.
inline QCoro::Task<QString> decryptAndCommit(std::shared_ptr<E2eeManager> manager, std::shared_ptr<E2eeStore> store, QString deviceId,
                                             QString sessionId, QString ciphertext, int messageType)
{
    E2eeOutcome<QString> outcome = co_await manager->decrypt(deviceId, sessionId, ciphertext, messageType);
    E2eeStateChange change = outcome.change;
    co_await store->commit(change);
    outcome.lock.release();
    std::optional<OneTimeKeyReplacement> replacement = change.keyReplacement;
    co_await manager->replaceUsedKey(replacement);
    QString plaintext = outcome.value;
    co_return plaintext;
}

// One device of a test: its pickle keys, its store, its view of the fake key server, its sign-in.
struct FakeDevice {
    QString id;
    E2eeImpl impl = E2eeImpl::vodozemac;
    PickleKeys keys;
    std::shared_ptr<FakeE2eeStore> store = std::make_shared<FakeE2eeStore>();
    std::shared_ptr<FakePreKeyServer> server;
    std::shared_ptr<TaskScope> scope;
    QString identityKey;

    E2eeServices services() const { return fixedServices(store, server, keys, scope); }

    // A manager over the stored account, as a batch of work makes one.
    std::shared_ptr<E2eeManager> manager(std::optional<E2eeImpl> as = std::nullopt) const
    {
        return runSync(makeE2eeManager(as.value_or(impl), store->accountPickle, services()));
    }

    // One message out or in with a manager of its own, committed as a caller with no rows would.
    EncryptionResult send(const QString &to, const QString &plaintext, std::optional<E2eeImpl> as = std::nullopt) const
    {
        return runSync(encryptAndCommit(manager(as), store, to, plaintext));
    }
    QString receive(const QString &from, const EncryptionResult &message, std::optional<E2eeImpl> as = std::nullopt) const
    {
        return runSync(decryptAndCommit(manager(as), store, from, message.sessionId, message.ciphertext, message.messageType));
    }
};

// Registers a device as sign-in does: new account, keys to the server, pickle into the user row.
inline FakeDevice registerFakeDevice(const std::shared_ptr<FakeKeyDirectory> &directory, const QString &id,
                                     const QByteArray &installationKey, E2eeImpl impl = E2eeImpl::vodozemac)
{
    if (impl == E2eeImpl::libolm)
        startNativeBridgeOnce();
    FakeDevice device;
    device.id = id;
    device.impl = impl;
    device.keys.installationKey = installationKey;
    device.server = std::make_shared<FakePreKeyServer>(directory, id);
    device.scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + id);
    auto manager = runSync(makeE2eeManager(impl, std::nullopt, device.services()));
    const auto [identityKey, oneTimeKeys] = runSync(manager->createAccount());
    directory->publish(id, identityKey, oneTimeKeys);
    runSync(manager->publishKeys());
    device.store->accountPickle = manager->getAccountPickle();
    device.identityKey = identityKey;
    manager->dispose();
    return device;
}

} // namespace tolvic::test
