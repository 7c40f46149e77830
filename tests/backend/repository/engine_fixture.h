#pragma once

#include "message_fixture.h"

#include "backend/e2ee/e2ee_manager.h"
#include "backend/models/payload_message.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/repository/messages/incoming_message_handler.h"
#include "backend/repository/messages/message_repository.h"

#include "support/local_api_server.h"

#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace tolvic::test {

// Records the notifications an incoming message raises.
class RecordingNotifications final : public LocalNotificationService {
public:
    struct Shown {
        QString body;
        QString conversationId;
        QString title;
    };
    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> showIncomingMessageNotification(QString body, QString conversationId, QString title) override
    {
        shown.push_back(Shown{body, conversationId, title});
        co_return;
    }
    void processPendingNavigation() override {}
    std::vector<Shown> shown;
};

// One signed-in device of an EngineFixture.
struct TestEngine {
    std::unique_ptr<MessageWorld> world;
    std::shared_ptr<MessageRepositoryImpl> messages;
    std::shared_ptr<IncomingMessageHandler> incoming;
    std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();
    std::shared_ptr<bool> network = std::make_shared<bool>(true);
    QString identityKey;
    QStringList oneTimeKeys;
    // Keys published on the server (fewer to test their running out).
    int publishedKeys = 100;
    // How many deliveries a run of its worker starts at once (set before publish()).
    int deliveriesInFlight = MessageRepositoryImpl::Options().deliveriesInFlight;

    const UserSession &session() const { return world->session; }
    const QString &userId() const { return world->session.userId; }
    const QString &deviceId() const { return world->session.deviceId; }
    std::vector<QueryRow> rows(const QString &sql) const { return world->rows(sql); }
    std::vector<QueryRow> rows(const Query &query) const { return world->rows(query); }
    int count(const QString &table) const { return world->count(table); }
};

// Several signed-in devices of several users in one process, each with its own real database,
// Olm account (in-process libolm) and authenticated client, all on one local API server shared
// by the test suite. Messages travel the whole road: composition, the outgoing worker, the
// server, and the incoming handler of each receiving device.
class EngineFixture : public ::testing::Test {
protected:
    using Engine = TestEngine;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static LocalApiServer &server();

    // A device of a user, with a new account; on the server once publish() ran.
    Engine &addEngine(const QString &userId, const QString &deviceId);
    // A conversation of these users (by id), on the server and in every engine's database (with
    // the users' rows and all their devices' rows).
    void addConversation(const QString &conversationId, ConversationType type, const QStringList &userIds);
    // Seeds the server with every user, device (identity key, one-time keys) and conversation,
    // gives each engine its client, repository and handler.
    void publish();

    // One worker run on every engine with queued rows, then every device's queued events through
    // its handler (acknowledged when the handler completes), until nothing is left anywhere.
    void deliverAll(int rounds = 6);
    // One worker run of one engine.
    void runWorker(Engine &engine);
    // The queued events of one device through its handler, once; answers how many failed (left
    // on the server).
    int receive(Engine &engine);

    // Encrypts `payload` for the receiver with the sender's account (committing the sender's
    // session change) and queues it on the server as a MESSAGE_added event of `conversationId`
    // from the sender, as if the sender's worker had delivered it. Answers the message id. The
    // event names `claimedSenderId` as its sender when one is given (a server that lies).
    QString injectMessage(Engine &sender, Engine &receiver, const QString &conversationId, const PayloadMessage &payload,
                          QString messageId = {}, QString claimedSenderId = {});
    PayloadMessage envelope(const Engine &sender, MessagePayload payload) const;

    // The ids of the events still queued for a device.
    QStringList queuedEvents(const Engine &engine);
    int answered(const QString &operationName);

    std::map<QString, std::unique_ptr<Engine>> m_engines;
    std::vector<QString> m_order;
    std::vector<std::pair<QString, QJsonObject>> m_conversations;
    std::map<QString, ConversationType> m_conversationTypes;
    std::map<QString, QStringList> m_conversationUsers;
    QTemporaryDir m_appDir;
};

// A text message's payload.
inline MessagePayload textPayload(const QString &text)
{
    MessagePayload payload;
    payload.text = TextPayload{text, std::nullopt};
    return payload;
}

} // namespace tolvic::test
