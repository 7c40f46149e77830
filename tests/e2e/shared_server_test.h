#pragma once

#include "support/local_api_server.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {

class DriverProcess;
class PeerProcess;

// A test against the server that the e2e.LocalServer.Start fixture runs. The server is shared by
// the tests of one run: every id and address a test makes carries a tag of its own.
class SharedServerTest : public ::testing::Test {
protected:
    // Fails (fatally) without the fixture's server; subclasses return when HasFatalFailure().
    void SetUp() override;

    QString id(const QString &name) const { return name + QLatin1Char('-') + tag; }
    QString email(const QString &name) const { return name + QLatin1Char('.') + tag + QStringLiteral("@e2e.tolvic.test"); }
    // A company of its own ("company") with one user per name (first name capitalised, the given
    // last name), each signing in with `password`.
    void seedCompany(const QStringList &names, const QString &lastName, const QString &password);
    // Launches `window` (made for `windowUser`) and a peer for `peerName` beside it, signs both in
    // with `password` and has the peer make its one-to-one conversation with `windowUser`, whose id
    // goes to `conversation`. Fails fatally otherwise: callers return when HasFatalFailure().
    void startWindowBesidePeer(DriverProcess &window, const QString &windowUser, std::unique_ptr<PeerProcess> &peer,
                               const QString &peerName, const QString &password, QString &conversation);
    // Launches the two windows and signs each in as its own user with `password`. Fails (fatally)
    // otherwise: callers return when HasFatalFailure().
    void startTwoWindows(DriverProcess &first, DriverProcess &second, const QString &password);

    test::LocalApiServer server;
    QUrl base;
    QString tag;
    QTemporaryDir root;
};

} // namespace tolvic::test
