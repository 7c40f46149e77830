#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

namespace tolvic::test {

// The address of the server that the e2e.LocalServer.Start fixture runs (invalid without it).
QUrl fixtureServer();

// One JSON object on one line, as the peer's commands take it.
QString compactJson(const QJsonObject &object);

// One argument of a peer command line: quotes around it, literal quotes tripled.
QString quoted(const QString &text);

// The payload of the CONVERSATION_added event the server sends when a conversation is made:
// every participant with every device the server's `state` lists for them; `name` empty for none.
QJsonObject conversationAddedPayload(const QJsonObject &state, const QString &conversationId, const QString &type,
                                     const QStringList &userIds, const QString &name);

// One tolvic_peer process: its own support directory, tenant resolution at the local server,
// logs at trace level. Its JSON events are collected as they come; every byte it wrote is kept
// for the checks that nothing secret was printed.
class PeerProcess {
public:
    using Match = std::function<bool(const QJsonObject &)>;

    // `extraArguments` go after the standard ones (for example "--manual-clock").
    PeerProcess(QString name, QString supportDir, QUrl pocUrl, QStringList extraArguments = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts the program and waits for its "ready" event; answers that event (empty on failure).
    QJsonObject start(int timeoutMs = 30000);
    // The same in two halves, so that several programs start side by side: launch() starts it
    // (false when it could not be started), waitReady() waits for its "ready" event.
    bool launch(int timeoutMs = 30000);
    QJsonObject waitReady(int timeoutMs = 30000);
    // Sets one variable of the environment it starts with (from the next launch on).
    void setEnvironmentVariable(const QString &name, const QString &value) { m_environment.insert(name, value); }
    void send(const QString &line);
    // Sends one command line and answers the next event of that name (empty after the time-out).
    QJsonObject command(const QString &line, const QString &event, int timeoutMs = 60000);
    // The first event after the ones already matched that fits `match`; empty after the time-out.
    QJsonObject waitFor(const Match &match, int timeoutMs = 30000);
    // An event of that "event" name (and "table", for rows).
    static Match named(const QString &event);
    static Match rowsOf(const QString &table, const std::function<bool(const QJsonArray &)> &rows);
    // The first event of the whole run that fits `match`, matched or not before; waits for it.
    QJsonObject seen(const Match &match, int timeoutMs = 30000);
    // The same from the `first`-th event on (take events().size() before an action); waits for it.
    QJsonObject seenFrom(qsizetype first, const Match &match, int timeoutMs = 30000);
    // Asks it to quit and waits for it to end; answers its exit code (-1 when it had to be killed).
    int quit(int timeoutMs = 30000);
    // Ends it at once with SIGKILL, as a crash would.
    void kill();
    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    const QString &name() const { return m_name; }
    const QString &supportDir() const { return m_supportDir; }
    // Every event it printed so far, in order.
    const QList<QJsonObject> &events() const { return m_events; }
    // Everything it printed on both channels.
    QByteArray output() const { return m_stdout + m_stderr; }

protected:
    // Another program of the same options and JSON lines (the screen driver), with its environment.
    void setProgram(QString program) { m_program = std::move(program); }
    void setEnvironment(QProcessEnvironment environment) { m_environment = std::move(environment); }

private:
    void readAvailable();

    QString m_name;
    QString m_program = QStringLiteral(TOLVIC_PEER_PATH);
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QString m_supportDir;
    QUrl m_pocUrl;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
    QByteArray m_pending;
    QList<QJsonObject> m_events;
    int m_matched = 0;
};

} // namespace tolvic::test
