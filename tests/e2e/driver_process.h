#pragma once

#include "peer_process.h"

#include <gtest/gtest.h>

namespace tolvic::test {

// One tolvic_driver process: the program with its screens in a window on an X server of its
// own (testing/driver/), with its own support directory and tenant resolution at the local
// server, driven by the commands of testing/driver/window_driver.h. No desktop session reaches
// it (no session bus: no notifications on the desktop, key files instead of the keyring), and no
// face-enrolment gate (--skip-face-enrollment: these flows are not about faces) unless
// `faceEnrollmentGate` asks for it.
class DriverProcess : public PeerProcess {
public:
    DriverProcess(QString name, QString supportDir, QUrl pocUrl, QStringList extraArguments = {}, bool faceEnrollmentGate = false);

    // Sends one command line and answers its answer (the event named after the command); empty
    // when none came within `timeoutMs` (the driver's own waits end well before).
    QJsonObject act(const QString &line, int timeoutMs = 120000);
    // Success when the command's answer is ok; otherwise a failure that shows the answer (with
    // what the window showed, for a wait).
    ::testing::AssertionResult did(const QString &line, int timeoutMs = 120000);
    // Signs in through the sign-in screen as a user does: the e-mail and password typed into
    // their fields, a click on "Log in", then waits for the messages screen.
    ::testing::AssertionResult signIn(const QString &email, const QString &password);
    // The last answer `act` got.
    const QJsonObject &lastAnswer() const { return m_lastAnswer; }

private:
    QJsonObject m_lastAnswer;
};

} // namespace tolvic::test
