#pragma once

#include "backend/navigator.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"

#include "support/local_api_server.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace tolvic::test {

// The screens' navigation as the engine sees it: a current route and every replacement.
class RecordingNavigator : public Navigator {
public:
    QString route = QStringLiteral("/messages");
    QStringList replacements;

    bool hasCurrentView() const override { return true; }
    QString currentRoute() const override { return route; }
    void replaceAll(const QString &newRoute, const QVariant & = {}) override
    {
        replacements.append(newRoute);
        route = newRoute;
    }
    void showAndFocusWindow() override {}
};

// A signed-in loop that only records, in a journal shared with the other loops, when it was
// started (and with which session) and stopped.
class RecordingSyncRepository : public SyncRepository {
public:
    explicit RecordingSyncRepository(std::shared_ptr<QStringList> journal)
        : m_journal(std::move(journal))
    {
    }
    void start(UserSession session) override
    {
        m_journal->append(QStringLiteral("sync.start"));
        sessions.push_back(session);
    }
    QCoro::Task<> stop() override
    {
        m_journal->append(QStringLiteral("sync.stop"));
        co_return;
    }
    void processPendingSyncEvents() override {}

    std::vector<UserSession> sessions;

private:
    std::shared_ptr<QStringList> m_journal;
};

class RecordingWsRepository : public WsRepository {
public:
    explicit RecordingWsRepository(std::shared_ptr<QStringList> journal)
        : m_journal(std::move(journal))
    {
    }
    void start(UserSession session) override
    {
        m_journal->append(QStringLiteral("ws.start"));
        sessions.push_back(session);
    }
    QCoro::Task<> stop() override
    {
        m_journal->append(QStringLiteral("ws.stop"));
        co_return;
    }
    QCoro::Task<bool> submitEvent(QString, QStringList, QString, QString) override { co_return false; }
    QCoro::Task<RTCData> acquireRTCAuth() override { co_return RTCData(); }

    std::vector<UserSession> sessions;

private:
    std::shared_ptr<QStringList> m_journal;
};

// Sign-in against the local API server: a support directory of its own, the configuration
// pointing at the server (tenant resolution on), the preference store, the session controller,
// the auth repository as AuthRepository and SignOutHandler, a recording navigator and recording
// loops. Each test starts from an empty server seeded with the company "acme" and two users.
class SignInTest : public ::testing::Test {
protected:
    static constexpr const char *kAnn = "ann@acme.test";
    static constexpr const char *kBen = "ben@acme.test";
    static const QString kPassword;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Registers the configuration: tenant resolution at `pocUrl` (none: no resolution), the
    // environment's own addresses on the local server (its GraphQL websocket `wsUrl` when given).
    void useConfig(const std::optional<QString> &pocUrl, const QString &wsUrl = {});
    // Empties the server and seeds acme (with `organizationId`, or none) with ann and ben.
    void seedCompany(const std::optional<QString> &organizationId);
    // Adds devices of a seeded user on the server; answers their ids in order.
    QStringList seedDevices(const QString &userId, const QStringList &types);

    void login(const QString &email, const QString &password = kPassword);
    void logout();

    // What the server did since the last clear: "tenant" for a tenant request, else the GraphQL
    // operation name, in order; the full data sync's list queries are left out.
    QStringList requests();
    QJsonArray serverDevicesOf(const QString &userId);
    QString userIdOf(const QString &email);
    // A stored preference value as the box holds it (sealed for the tokens).
    std::optional<QString> rawPreference(const QString &key);
    // The claims of a JWT.
    static QJsonObject claimsOf(const QString &token);
    // True when any captured log line holds `secret`.
    bool logged(const QString &secret) const;

    static inline LocalApiServer *server = nullptr;
    static inline bool serverStarted = false;

    QTemporaryDir dir;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::shared_ptr<SessionController> sessions;
    std::shared_ptr<AuthRepositoryImpl> auth;
    std::shared_ptr<RecordingNavigator> navigator;
    std::shared_ptr<RecordingSyncRepository> sync;
    std::shared_ptr<RecordingWsRepository> ws;
    std::unique_ptr<LogCapture> log;
    QJsonObject seeded;
};

} // namespace tolvic::test
