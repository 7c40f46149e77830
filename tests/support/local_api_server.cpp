/*
 * Starts the local API server as a child node process, or attaches to one already running, and
 * drives it over HTTP. start() learns the port from the child's standard output, and the URL
 * getters and control() build on that port, so start() or attach() must come first. The public
 * helpers for seeding, rules, sockets and tokens shape a JSON body and pass through control(),
 * which blocks in a nested event loop, repeats some connection failures and throws on the rest.
 * stop() brings both modes back to the idle state.
 */
#include "support/local_api_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <memory>
#include <stdexcept>
#include <string>

namespace tolvic::test {

namespace {

// One try of a control call; a try that fails on its connection is made again, up to this many.
constexpr int kControlTimeoutMs = 30000;
// The pauses between six tries grow by 250 ms each: 250 + 500 + 750 + 1000 + 1250 = 3750 ms. A GET
// that times out each time therefore blocks for about 184 seconds before it throws.
constexpr int kControlAttempts = 6;

QString sourceDir()
{
    // The environment wins over the path compiled in, so a built test can be pointed at another
    // source tree.
    const QString fromEnv = qEnvironmentVariable("TOLVIC_SOURCE_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
#ifdef TOLVIC_SOURCE_DIR
    return QStringLiteral(TOLVIC_SOURCE_DIR);
#else
    // With an empty path, serverDir() resolves against the current working directory.
    return {};
#endif
}

} // namespace

LocalApiServer::LocalApiServer()
    : LocalApiServer(Options{})
{
}

LocalApiServer::LocalApiServer(Options options)
    : m_options(options)
{
}

LocalApiServer::~LocalApiServer()
{
    // Ends a child with terminate() first, where QProcess's own destructor would kill it outright.
    // An attached server keeps running.
    stop();
}

QString LocalApiServer::serverDir()
{
    return QDir(sourceDir()).filePath(QStringLiteral("testing/server"));
}

bool LocalApiServer::start(int timeoutMs)
{
    // Makes a second start() a restart, and also lets go of an attached server. The port goes back
    // to 0, so a failed start leaves isRunning() false.
    stop();
    m_error.clear();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        m_error = QStringLiteral("node is not on PATH");
        return false;
    }
    const QString dir = serverDir();
    if (!QFile::exists(QDir(dir).filePath(QStringLiteral("server.js")))) {
        m_error = QStringLiteral("server.js not found in %1 (set TOLVIC_SOURCE_DIR)").arg(dir);
        return false;
    }
    if (!QFile::exists(QDir(dir).filePath(QStringLiteral("node_modules/graphql")))) {
        m_error = QStringLiteral("npm packages missing: run `npm ci` in %1").arg(dir);
        return false;
    }

    QStringList args{QStringLiteral("server.js"),
                     QStringLiteral("--port"),
                     QString::number(m_options.port),
                     QStringLiteral("--port-file"),
                     m_dir.filePath(QStringLiteral("port")),
                     QStringLiteral("--control"),
                     QStringLiteral("--exit-with-parent")};
    // Zero and negative values both leave the option out.
    if (m_options.accessTokenLifetimeSec > 0)
        args << QStringLiteral("--access-token-lifetime") << QString::number(m_options.accessTokenLifetimeSec);
    if (m_options.demo)
        args << QStringLiteral("--demo");

    m_process = std::make_unique<QProcess>();
    // The script is passed as the bare name `server.js`, so node finds it only from this
    // directory.
    m_process->setWorkingDirectory(dir);
    // The server's own failure reports go straight to the test's output.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setProgram(node);
    m_process->setArguments(args);
    m_process->start();
    // The timeout applies here and again to the wait for the port, so with 15000 ms the two waits
    // can take nearly 30 seconds together.
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("node did not start: %1").arg(m_process->errorString());
        m_process.reset();
        return false;
    }

    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    // Each round looks at the gathered output before it checks for an exit, so what the last read
    // brought still counts. Waiting in slices of at most 100 ms lets the loop notice the deadline
    // or an ended process soon.
    while (timer.elapsed() < timeoutMs) {
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            m_port = match.captured(1).toInt();
            return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            break;
        m_process->waitForReadyRead(100);
        output += m_process->readAllStandardOutput();
    }
    // Reached at the deadline and also when the process ended early. stop() leaves m_error alone,
    // so the reason survives the cleanup.
    m_error = QStringLiteral("server did not come up within %1 ms (its errors are above)").arg(timeoutMs);
    stop();
    return false;
}

void LocalApiServer::attach(int port)
{
    // Ends a child of our own first, so m_process is null whenever m_attached is set; stop() and
    // isRunning() build on that. Nothing here checks that a server answers on the port.
    stop();
    m_attached = true;
    m_port = port;
}

void LocalApiServer::stop()
{
    if (m_attached) {
        m_attached = false;
        m_port = 0;
    }
    if (!m_process)
        return;
    // A child gets 3 seconds to end by itself and up to 3 more after the kill, so this can block
    // for about 6 seconds.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    m_process.reset();
    m_port = 0;
}

bool LocalApiServer::isRunning() const
{
    // The port test keeps this false while start() still waits for a child that runs but has not
    // named its port. For an attached server it tells only that a port is set, not that the server
    // is alive.
    return m_port > 0 && (m_attached || (m_process && m_process->state() == QProcess::Running));
}

QUrl LocalApiServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl LocalApiServer::graphqlUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/graphql").arg(m_port));
}

QUrl LocalApiServer::realtimeUrl() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime").arg(m_port));
}

namespace {

// A failure of the connection rather than an answer of the server: worth another try. A call that
// changes the server's state is tried again only where the server cannot have seen it (refused,
// or the connection closed before any answer).
bool transient(QNetworkReply::NetworkError error, bool timedOut, bool readsOnly)
{
    if (error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::RemoteHostClosedError)
        return true;
    // `timedOut` is passed separately because abort() leaves the reply with a cancel error, not a
    // timeout error. A timed-out POST is not repeated: the server may have acted on it, and a
    // second `fail` call could arm the same rule twice.
    return readsOnly
           && (timedOut || error == QNetworkReply::TimeoutError || error == QNetworkReply::TemporaryNetworkFailureError
               || error == QNetworkReply::UnknownNetworkError);
}

} // namespace

// Returns the answer's JSON object, which is empty when a successful answer holds none. Other
// events of the thread are handled during the wait, so the caller's timers and sockets can fire
// before this returns.
QJsonObject LocalApiServer::control(const QByteArray &method, const QString &route, const QJsonObject &body)
{
    if (!isRunning())
        throw std::runtime_error("local API server is not running");
    QNetworkRequest request(QUrl(baseUrl().toString() + QStringLiteral("/__control/") + route));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Only a POST carries `body`; for GET and DELETE it is ignored.
    const QByteArray payload = method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
    const bool readsOnly = method == "GET";
    std::string failures;
    for (int attempt = 1;; ++attempt) {
        QNetworkReply *reply = m_network.sendCustomRequest(request, method, payload);
        // Releases the reply on each way out of a try: return, throw and `continue`.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(reply, [](QNetworkReply *r) { r->deleteLater(); });

        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(kControlTimeoutMs);
        loop.exec();

        // Either signal ends the loop, so the reply itself has to tell which one came.
        const bool timedOut = !reply->isFinished();
        if (timedOut)
            reply->abort();
        const QNetworkReply::NetworkError error = reply->error();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The timeout is checked too because a 200 may have arrived with its headers while the
        // body is still incomplete.
        if (!timedOut && status >= 200 && status < 300)
            return QJsonDocument::fromJson(reply->readAll()).object();
        const std::string seen = timedOut ? "no answer within " + std::to_string(kControlTimeoutMs) + " ms"
                                          : "status " + std::to_string(status) + ", " + reply->errorString().toStdString();
        failures += (failures.empty() ? "" : "; ") + seen;
        // Status 0 means that no HTTP answer came. A 500, for example, is the server's decision
        // and is thrown at once, without another try.
        if (status == 0 && attempt < kControlAttempts && transient(error, timedOut, readsOnly)) {
            // A loaded machine: give the server a moment before the next try.
            QEventLoop pause;
            QTimer::singleShot(250 * attempt, &pause, &QEventLoop::quit);
            pause.exec();
            continue;
        }
        if (timedOut)
            throw std::runtime_error("control call timed out: " + route.toStdString() + " (" + failures + ")");
        // The server's own words come from the `error` field and stay empty if the connection
        // failed; `failures` still lists what each try saw.
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        throw std::runtime_error("control call " + route.toStdString() + " failed (" + std::to_string(status)
                                 + "): " + answer.value(QStringLiteral("error")).toString().toStdString() + " [tries: " + failures + "]");
    }
}

QJsonObject LocalApiServer::seed(const QJsonObject &data)
{
    return control("POST", QStringLiteral("seed"), data);
}

QJsonObject LocalApiServer::injectEvent(const QString &deviceId, const QString &type, const QJsonObject &payload)
{
    QJsonObject body;
    body.insert(QStringLiteral("deviceId"), deviceId);
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("payload"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
    const QJsonArray events = control("POST", QStringLiteral("events"), body).value(QStringLiteral("events")).toArray();
    // Empty when the answer lists no event, so a caller that needs the event must check for that.
    return events.isEmpty() ? QJsonObject() : events.first().toObject();
}

// Like dropNext() and respondNext(), builds a rule from operation and count plus one key that
// picks the effect: `error` here, `drop` or `data` there.
void LocalApiServer::failNext(const QString &operation, int count, const QString &message, const QString &reason)
{
    QJsonObject error;
    error.insert(QStringLiteral("message"), message);
    if (!reason.isEmpty())
        error.insert(QStringLiteral("reason"), reason);
    QJsonObject rule;
    rule.insert(QStringLiteral("operation"), operation);
    rule.insert(QStringLiteral("count"), count);
    rule.insert(QStringLiteral("error"), error);
    armRule(rule);
}

void LocalApiServer::dropNext(const QString &operation, int count)
{
    QJsonObject rule;
    rule.insert(QStringLiteral("operation"), operation);
    rule.insert(QStringLiteral("count"), count);
    rule.insert(QStringLiteral("drop"), true);
    armRule(rule);
}

void LocalApiServer::respondNext(const QString &operation, int count, const QJsonObject &data)
{
    QJsonObject rule;
    rule.insert(QStringLiteral("operation"), operation);
    rule.insert(QStringLiteral("count"), count);
    rule.insert(QStringLiteral("data"), data);
    armRule(rule);
}

void LocalApiServer::armRule(const QJsonObject &rule)
{
    control("POST", QStringLiteral("fail"), rule);
}

int LocalApiServer::dropSockets(const QString &deviceId, int closeCode, const QString &reason)
{
    QJsonObject body;
    body.insert(QStringLiteral("deviceId"), deviceId);
    // A code of 0 is left out of the body, which is how the abrupt ending is asked for.
    if (closeCode != 0)
        body.insert(QStringLiteral("code"), closeCode);
    if (!reason.isEmpty())
        body.insert(QStringLiteral("reason"), reason);
    return control("POST", QStringLiteral("sockets/drop"), body).value(QStringLiteral("dropped")).toInt();
}

int LocalApiServer::sendFrame(const QString &deviceId, const QString &text)
{
    QJsonObject body;
    body.insert(QStringLiteral("deviceId"), deviceId);
    body.insert(QStringLiteral("text"), text);
    return control("POST", QStringLiteral("sockets/send"), body).value(QStringLiteral("sent")).toInt();
}

void LocalApiServer::refuseSockets(int count, int status)
{
    QJsonObject body;
    body.insert(QStringLiteral("count"), count);
    body.insert(QStringLiteral("status"), status);
    control("POST", QStringLiteral("sockets/refuse"), body);
}

void LocalApiServer::holdSocketsDown()
{
    // Uses the same route as refuseSockets(), with `hold` in place of a count, so it does not run
    // out by itself.
    control("POST", QStringLiteral("sockets/refuse"), QJsonObject{{"hold", true}});
}

int LocalApiServer::acceptSockets()
{
    return control("POST", QStringLiteral("sockets/accept")).value(QStringLiteral("refused")).toInt();
}

int LocalApiServer::connectedSockets(const QString &deviceId)
{
    // Searches a fresh state snapshot. An unknown device also gives 0, so 0 alone does not show
    // that the device exists.
    for (const auto &value : state().value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = value.toObject();
        if (device.value(QStringLiteral("id")).toString() == deviceId)
            return device.value(QStringLiteral("connected")).toInt();
    }
    return 0;
}

QJsonArray LocalApiServer::requestLog()
{
    return control("GET", QStringLiteral("requests")).value(QStringLiteral("requests")).toArray();
}

void LocalApiServer::clearRequestLog()
{
    control("DELETE", QStringLiteral("requests"));
}

void LocalApiServer::reset()
{
    control("POST", QStringLiteral("reset"));
}

QJsonObject LocalApiServer::state()
{
    return control("GET", QStringLiteral("state"));
}

QJsonObject LocalApiServer::mintTokens(const QString &userId, const QString &deviceId, int accessLifetimeSec, int refreshLifetimeSec)
{
    QJsonObject body;
    body.insert(QStringLiteral("userId"), userId);
    if (!deviceId.isEmpty())
        body.insert(QStringLiteral("deviceId"), deviceId);
    // Tests for nonzero, not for positive, so that a negative lifetime such as -60 reaches the
    // server.
    if (accessLifetimeSec != 0)
        body.insert(QStringLiteral("accessLifetimeSec"), accessLifetimeSec);
    if (refreshLifetimeSec != 0)
        body.insert(QStringLiteral("refreshLifetimeSec"), refreshLifetimeSec);
    return control("POST", QStringLiteral("tokens"), body);
}

void LocalApiServer::expireTokens(const QString &userId, const QString &deviceId, bool refresh)
{
    QJsonObject body;
    body.insert(QStringLiteral("userId"), userId);
    // Without a device the key is left out, and the call covers the user as a whole.
    if (!deviceId.isEmpty())
        body.insert(QStringLiteral("deviceId"), deviceId);
    body.insert(QStringLiteral("refresh"), refresh);
    control("POST", QStringLiteral("expire-tokens"), body);
}

} // namespace tolvic::test
