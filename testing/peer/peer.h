#pragma once

#include "command_queue.h"
#include "json_lines.h"

#include "backend/database/live_query.h"
#include "backend/navigator.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tolvic {

class AuthRepository;
class Database;
class SessionController;

namespace peer {

// Writes one event as a line of compact JSON on standard output.
using console::emitEvent;

// The screens' navigation, played by the peer: the current route, and an event for every change.
class PeerNavigator final : public Navigator {
public:
    bool hasCurrentView() const override { return true; }
    QString currentRoute() const override { return m_route; }
    void replaceAll(const QString &route, const QVariant &argument = {}) override;
    void showAndFocusWindow() override;

    // Called after every change of route.
    std::function<void(const QString &)> onRouteChanged;

private:
    QString m_route = QStringLiteral("/login");
};

// Drives the engine the way the screens do, through the repositories in the service registry,
// one command at a time:
//   sign-in <email> <password>   sign-out   quit
//   sync-all     one more full data sync of the signed-in user (every sign-in starts one);
//                answers {"event": "syncAll", "ok": true} or its failure
// and reports what happens as JSON lines: the outcome of each command, route changes, and the
// rows of the users, devices, conversations and members of the signed-in user's database each
// time they change. Commands are added to `commands()` by name.
class Peer final : public QObject {
    Q_OBJECT

public:
    using Command = console::CommandQueue::Command;

    Peer(std::shared_ptr<AuthRepository> auth, std::shared_ptr<SessionController> sessions, std::shared_ptr<PeerNavigator> navigator,
         QObject *parent = nullptr);
    ~Peer() override;

    // The commands by name, with the number of arguments each takes.
    using CommandEntry = console::CommandQueue::Entry;
    std::map<QString, CommandEntry> &commands() { return m_queue.commands(); }

    // Starts the signed-in services of a sign-in stored by an earlier run, as start-up does.
    QCoro::Task<> resumeStoredSignIn();
    // Reports a sign-in that the application's own start resumed and watches its database.
    void adoptRunningSignIn();

    // Queues one command line; the commands run one after another.
    void enqueue(const QString &line);
    // Queues one command given as its words.
    void enqueueWords(const QStringList &words);
    // No more input: quits once the queued commands have run.
    void endOfInput();

signals:
    void finished(int exitCode);

private:
    QCoro::Task<> signIn(QStringList arguments);
    QCoro::Task<> signOut(QStringList arguments);
    QCoro::Task<> quit(QStringList arguments);
    QCoro::Task<> syncAll(QStringList arguments);

    void watchSignedInDatabase();
    void stopWatching();
    void signedInAs(const QString &how);

    std::shared_ptr<AuthRepository> m_auth;
    std::shared_ptr<SessionController> m_sessions;
    std::shared_ptr<PeerNavigator> m_navigator;
    console::CommandQueue m_queue;
    std::vector<LiveQuery> m_watches;
};

} // namespace peer
} // namespace tolvic
