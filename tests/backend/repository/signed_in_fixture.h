#pragma once

#include "backend/repository/session/user_session.h"

#include "support/local_api_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tolvic::test {

// One signed-in device ("my-device" of user "me") on a local API server shared by the test
// suite, with a real database in a temporary directory. A second user "u2" with device "d2"
// exists on the server. The server is emptied and seeded again for every test.
class SignedInFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static LocalApiServer &server();

    static const QString kMe;
    static const QString kMyDevice;
    static const QString kPeer;
    static const QString kPeerDevice;

    // Queues one event for a device with the payload text as given (any text) and answers its id.
    QString inject(const QString &type, const QString &payloadText, const QString &deviceId = kMyDevice);
    // How many requests of the operation the server has answered since the last clearing.
    int answered(const QString &operationName);
    // The ids of the events still queued for a device.
    QStringList queued(const QString &deviceId = kMyDevice);
    // Runs the event loop until `done` holds; fails the test after `timeoutMs`.
    ::testing::AssertionResult waitFor(const std::function<bool()> &done, int timeoutMs = 60000);
    // Runs the event loop for `ms` milliseconds, for checks that something does not happen.
    static void settle(int ms = 200);

    QTemporaryDir m_dir;
    QString m_accessToken;
    UserSession m_session;
};

} // namespace tolvic::test
