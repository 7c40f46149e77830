/*
 * Runs a child program as a QProcess and turns its standard output into JSON events that a test
 * can wait for. The ready-read handlers gather the output, and each complete line that holds a
 * JSON object joins m_events. waitFor() and command() move the cursor m_matched through that list,
 * while seen() and seenFrom() search it and leave the cursor alone. launch() must come first,
 * because it creates the process that sending and waiting use.
 */
#include "peer_process.h"

#include "support/run_task.h"

#include <QJsonArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>

namespace tolvic::test {

QUrl fixtureServer()
{
    QFile file(QDir(QStringLiteral(TOLVIC_E2E_STATE_DIR)).filePath(QStringLiteral("server.json")));
    // A missing file, malformed JSON or an absent "baseUrl" all end in an empty QUrl, whose
    // isValid() is false.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QUrl(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("baseUrl")).toString());
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString quoted(const QString &text)
{
    QString escaped = text;
    // For example, say "hi" becomes "say """hi"""": three quotes for each literal one, then one
    // more at either end.
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QJsonObject conversationAddedPayload(const QJsonObject &state, const QString &conversationId, const QString &type,
                                     const QStringList &userIds, const QString &name)
{
    QJsonArray participants;
    QJsonArray devices;
    for (const QString &userId : userIds) {
        for (const auto &value : state.value(QStringLiteral("users")).toArray()) {
            const QJsonObject user = value.toObject();
            if (user.value(QStringLiteral("id")).toString() == userId)
                participants.append(QJsonObject{{"country", QJsonValue::Null},
                                                {"email", user.value(QStringLiteral("email"))},
                                                {"firstName", user.value(QStringLiteral("firstName"))},
                                                {"id", userId},
                                                {"lastName", user.value(QStringLiteral("lastName"))},
                                                {"phone", QJsonValue::Null},
                                                {"profilePicture", QJsonValue::Null},
                                                {"isAdmin", false}});
        }
        QJsonArray ids;
        for (const auto &value : state.value(QStringLiteral("devices")).toArray()) {
            if (value.toObject().value(QStringLiteral("userId")).toString() == userId)
                ids.append(value.toObject().value(QStringLiteral("id")));
        }
        // Every requested id gets an entry here, with an empty deviceIds when the state lists
        // none, whereas an id unknown to "users" adds no participant.
        devices.append(QJsonObject{{"userId", userId}, {"deviceIds", ids}});
    }
    return QJsonObject{{"conversationType", type},
                       {"createdAt", "2026-01-01T00:00:00.000Z"},
                       {"id", conversationId},
                       {"image", QJsonValue::Null},
                       {"name", name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(name)},
                       {"participants", participants},
                       {"participantDevices", devices}};
}

PeerProcess::PeerProcess(QString name, QString supportDir, QUrl pocUrl, QStringList extraArguments)
    : m_name(std::move(name))
    , m_supportDir(std::move(supportDir))
    , m_pocUrl(std::move(pocUrl))
    , m_extraArguments(std::move(extraArguments))
{
}

PeerProcess::~PeerProcess()
{
    // The process has to end while all members still exist: the buffers and m_events are declared
    // after m_process, so they are destroyed before it, yet the ready-read handlers write to them.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QJsonObject PeerProcess::start(int timeoutMs)
{
    // Each half gets the full time-out, so a start with 30000 may take up to 60 seconds.
    if (!launch(timeoutMs))
        return {};
    return waitReady(timeoutMs);
}

QJsonObject PeerProcess::waitReady(int timeoutMs)
{
    return waitFor(named(QStringLiteral("ready")), timeoutMs);
}

bool PeerProcess::launch(int timeoutMs)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(m_program);
    m_process->setProcessEnvironment(m_environment);
    m_process->setArguments(QStringList{QStringLiteral("--support-dir"), m_supportDir, QStringLiteral("--poc-url"), m_pocUrl.toString(),
                                        QStringLiteral("--log-level"), QStringLiteral("trace")}
                            + m_extraArguments);
    // A relaunch must not match events or a half line of the previous run. m_stdout and m_stderr
    // are kept, so output() spans all launches.
    m_events.clear();
    m_pending.clear();
    m_matched = 0;
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readAvailable(); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, [this] { m_stderr += m_process->readAllStandardError(); });
    m_process->start();
    return m_process->waitForStarted(timeoutMs);
}

void PeerProcess::send(const QString &line)
{
    // The newline ends the command. QProcess buffers the write, so the bytes leave once events are
    // processed.
    m_process->write(line.toUtf8() + '\n');
}

void PeerProcess::readAvailable()
{
    const QByteArray chunk = m_process->readAllStandardOutput();
    m_stdout += chunk;
    m_pending += chunk;
    // A chunk may stop in the middle of a line: {"event":"re leaves m_pending waiting, and ady"}
    // with its newline then completes one event. Lines that are not JSON objects stay in m_stdout
    // only.
    for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            m_events.append(document.object());
    }
}

QJsonObject PeerProcess::waitFor(const Match &match, int timeoutMs)
{
    QJsonObject found;
    processEventsUntil(
        [&] {
            // Events that do not fit are passed over for good. With A, B, C unread from index 0,
            // waiting for B leaves m_matched at 2, and a later wait for A starts at C.
            while (m_matched < m_events.size()) {
                const QJsonObject event = m_events.at(m_matched++);
                if (match(event)) {
                    found = event;
                    return true;
                }
            }
            // A program that has ended with nothing left to read can bring no further event, so
            // the wait stops early and `found` stays empty.
            return m_process->state() == QProcess::NotRunning && m_process->bytesAvailable() == 0;
        },
        timeoutMs);
    return found;
}

QJsonObject PeerProcess::command(const QString &line, const QString &event, int timeoutMs)
{
    if (!isRunning())
        return {};
    send(line);
    // The search starts at the cursor, so an unmatched event of this name that came before the
    // command also counts as its answer.
    return waitFor(named(event), timeoutMs);
}

QJsonObject PeerProcess::seen(const Match &match, int timeoutMs)
{
    QJsonObject found;
    processEventsUntil(
        [&] {
            // Each check starts again at index 0 and leaves m_matched as it is, so waitFor() can
            // still return the same event later.
            for (const QJsonObject &event : m_events) {
                if (match(event)) {
                    found = event;
                    return true;
                }
            }
            return m_process->state() == QProcess::NotRunning && m_process->bytesAvailable() == 0;
        },
        timeoutMs);
    return found;
}

QJsonObject PeerProcess::seenFrom(qsizetype first, const Match &match, int timeoutMs)
{
    QJsonObject found;
    processEventsUntil(
        [&] {
            // If 7 events were there before an action, first = 7 skips indices 0 to 6 and waits
            // for the eighth. A negative `first` counts as 0.
            for (qsizetype i = std::max<qsizetype>(0, first); i < m_events.size(); ++i) {
                if (match(m_events.at(i))) {
                    found = m_events.at(i);
                    return true;
                }
            }
            return m_process->state() == QProcess::NotRunning && m_process->bytesAvailable() == 0;
        },
        timeoutMs);
    return found;
}

void PeerProcess::kill()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->kill();
    m_process->waitForFinished(10000);
    // Output written just before the kill may still be in the pipes' buffers, so both channels are
    // drained once the process is gone.
    readAvailable();
    m_stderr += m_process->readAllStandardError();
}

PeerProcess::Match PeerProcess::named(const QString &event)
{
    // The name is captured by value because the returned matcher outlives the reference passed in.
    return [event](const QJsonObject &object) { return object.value(QStringLiteral("event")).toString() == event; };
}

PeerProcess::Match PeerProcess::rowsOf(const QString &table, const std::function<bool(const QJsonArray &)> &rows)
{
    return [table, rows](const QJsonObject &object) {
        // `rows` runs last, so it is only asked about rows of the right table.
        return object.value(QStringLiteral("event")).toString() == QLatin1String("rows")
               && object.value(QStringLiteral("table")).toString() == table && rows(object.value(QStringLiteral("rows")).toArray());
    };
}

int PeerProcess::quit(int timeoutMs)
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return m_process ? m_process->exitCode() : -1;
    send(QStringLiteral("quit"));
    // The channel closes only after the pending "quit" is written; the program then also sees the
    // end of its input.
    m_process->closeWriteChannel();
    const bool ended = processEventsUntil([this] { return m_process->state() == QProcess::NotRunning; }, timeoutMs);
    readAvailable();
    m_stderr += m_process->readAllStandardError();
    if (!ended) {
        m_process->kill();
        m_process->waitForFinished(5000);
        return -1;
    }
    // An exit code means something only after a normal exit, so a crash answers -1.
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

} // namespace tolvic::test
