/*
 * Drives a web-view window in a child process and makes its line-based JSON protocol awaitable.
 * request numbers a message, stores a Reply under that number and suspends; onOutput cuts the
 * helper's output into lines, and onLine finds the matching Reply and wakes its waiter, or emits a
 * signal for page messages and closing. When the process ends or cannot start, onFinished fails
 * whatever is still pending and releases the close() calls. start has to be the first request,
 * because its timeout looks for id 1.
 */
#include "ui/call/call_window_process.h"

#include "backend/async/resume.h"
#include "backend/logger.h"
#include "backend/text_exception.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace tolvic {

namespace {

// Built outside the coroutines: GCC refuses braced lists inside them.
QJsonObject createMessage(const WebViewWindowConfiguration &configuration)
{
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("create")},
                       {QStringLiteral("width"), configuration.width},
                       {QStringLiteral("height"), configuration.height},
                       {QStringLiteral("title"), configuration.title},
                       {QStringLiteral("titleBarHeight"), configuration.titleBarHeight},
                       {QStringLiteral("titleBarTopPadding"), configuration.titleBarTopPadding},
                       {QStringLiteral("userDataFolder"), configuration.userDataFolder},
                       {QStringLiteral("maximized"), configuration.maximized},
                       {QStringLiteral("x"), configuration.position.x()},
                       {QStringLiteral("y"), configuration.position.y()},
                       {QStringLiteral("usePlacement"), configuration.usePlacement},
                       {QStringLiteral("excludeFromCapture"), configuration.excludeFromCapture},
                       {QStringLiteral("hidden"), configuration.hidden}};
}

QJsonObject operation(const char *name)
{
    return QJsonObject{{QStringLiteral("op"), QLatin1String(name)}};
}

} // namespace

// The outcome of one wait, shared by the window and the suspended coroutine so that it outlives
// either. It also serves the close() calls, which never set a failure.
struct CallWindowProcess::Reply {
    bool done = false;
    std::optional<QString> failure;
    std::coroutine_handle<> waiter;
};

struct CallWindowProcess::ReplyAwaiter {
    std::shared_ptr<Reply> reply;
    // A Reply settled before the coroutine suspends had no waiter to resume, so it must be noticed
    // here or the wait would never end.
    bool await_ready() const noexcept { return reply->done; }
    void await_suspend(std::coroutine_handle<> handle) { reply->waiter = handle; }
    void await_resume() const
    {
        // Thrown in the awaiting coroutine, so a failure surfaces at the caller's co_await.
        if (reply->failure)
            throw TextException(*reply->failure);
    }
};

CallWindowProcess::CallWindowProcess()
{
    // The helper's standard output carries the protocol, so its log text on standard error must
    // not be mixed in.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &CallWindowProcess::onOutput);
    connect(&m_process, &QProcess::readyReadStandardError, this, [this] {
        const QList<QByteArray> lines = m_process.readAllStandardError().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.trimmed().isEmpty())
                logger().d(QStringLiteral("Call window: ") + QString::fromUtf8(line.trimmed()));
        }
    });
    connect(&m_process, &QProcess::finished, this, &CallWindowProcess::onFinished);
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess emits no finished signal for a program that never started, so the clean-up is
        // run from here. Other errors are left to finished.
        if (error == QProcess::FailedToStart)
            onFinished();
    });
}

CallWindowProcess::~CallWindowProcess()
{
    // Comes first because waitForFinished can emit the process's signals, which would run the
    // handlers during destruction.
    m_process.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        // The helper ends when its input ends; one that does not is stopped.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(static_cast<int>(std::chrono::milliseconds(kCloseTimeout).count())))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
    // The waiters resume later, when this object no longer exists. request and close must
    // therefore touch no member after their co_await; they use only the Reply they hold.
    failAll(QStringLiteral("The call window is gone"));
    for (auto &waiter : m_exitWaiters) {
        waiter->done = true;
        if (waiter->waiter)
            resumeFromEventLoop(waiter->waiter);
    }
}

qint64 CallWindowProcess::processId() const
{
    return m_process.processId();
}

QCoro::Task<> CallWindowProcess::start(QString program, WebViewWindowConfiguration configuration)
{
    m_process.start(program, QStringList());
    QJsonObject message = createMessage(configuration);
    QTimer::singleShot(kStartTimeout, this, [this] {
        // Id 1 is the create message. If it is still pending when the time is up, the window has
        // not answered, and every pending request fails with it.
        if (m_replies.count(1))
            failAll(QStringLiteral("The call window did not open in time"));
    });
    QCoro::Task<> creating = request(std::move(message));
    co_await std::move(creating);
}

QCoro::Task<> CallWindowProcess::request(QJsonObject message)
{
    // Once the first id has been used, a request to an ended helper fails at once instead of
    // waiting for a reply that cannot come.
    if (m_process.state() == QProcess::NotRunning && m_nextId > 1)
        throw TextException(QStringLiteral("The call window is gone"));
    const int id = m_nextId++;
    message.insert(QStringLiteral("id"), id);
    auto reply = std::make_shared<Reply>();
    // Registered before the message goes out, so that a reply or a failure finds it.
    m_replies.emplace(id, reply);
    send(message);
    co_await ReplyAwaiter{reply};
}

void CallWindowProcess::send(const QJsonObject &message)
{
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and marks the end of the message.
    m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

QCoro::Task<> CallWindowProcess::addScriptToExecuteOnDocumentCreated(QString script)
{
    return request(QJsonObject{{QStringLiteral("op"), QStringLiteral("addScript")}, {QStringLiteral("script"), script}});
}

QCoro::Task<> CallWindowProcess::launch(QString url)
{
    return request(QJsonObject{{QStringLiteral("op"), QStringLiteral("launch")}, {QStringLiteral("url"), url}});
}

QCoro::Task<> CallWindowProcess::show()
{
    return request(operation("show"));
}

QCoro::Task<> CallWindowProcess::evaluateJavaScript(QString script)
{
    return request(QJsonObject{{QStringLiteral("op"), QStringLiteral("evaluate")}, {QStringLiteral("script"), script}});
}

QCoro::Task<> CallWindowProcess::close()
{
    // An ended process emits no further finished signal, so waiting here would never end.
    if (m_process.state() == QProcess::NotRunning)
        co_return;
    send(operation("close"));
    // Takes effect after the pending data is written, so the close message still reaches the
    // helper.
    m_process.closeWriteChannel();
    // A helper that does not end in time is killed. The wait ends from the event loop, never
    // inside the process's own signal: whoever holds this window may drop it right after.
    QTimer::singleShot(kCloseTimeout, this, [this] {
        if (m_process.state() != QProcess::NotRunning)
            m_process.kill();
    });
    auto waiter = std::make_shared<Reply>();
    m_exitWaiters.push_back(waiter);
    co_await ReplyAwaiter{waiter};
}

void CallWindowProcess::onOutput()
{
    // Output arrives in arbitrary pieces. An unfinished line stays in m_buffer until a later read
    // brings its newline.
    m_buffer += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // While skipping, the text up to this newline is the tail of a line whose start was
        // already discarded. Normal reading resumes with the next line.
        if (m_skippingLine || line.size() > kMaxLineLength) {
            // A line too long to be read (or its end): dropped.
            if (!m_skippingLine)
                logger().w(QStringLiteral("Dropped a line of the call window longer than %1 bytes").arg(kMaxLineLength));
            m_skippingLine = false;
            continue;
        }
        // No await: a line may end in a signal whose receiver drops this window.
        QPointer<CallWindowProcess> self(this);
        onLine(line);
        // The window was deleted by a receiver, so not even m_buffer may be touched again.
        if (!self)
            return;
    }
    // Keeps the buffer bounded when no newline comes. With a line of 1.5 MiB, the buffer is
    // emptied once it passes 1048576 bytes, and the rest is dropped up to its newline, with a
    // single warning.
    if (m_buffer.size() > kMaxLineLength) {
        if (!m_skippingLine)
            logger().w(QStringLiteral("Dropped a line of the call window longer than %1 bytes").arg(kMaxLineLength));
        m_buffer.clear();
        m_skippingLine = true;
    }
}

void CallWindowProcess::onLine(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    const QString event = message.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("reply")) {
        const int id = message.value(QStringLiteral("id")).toInt();
        const auto it = m_replies.find(id);
        // A late reply to a request that has already failed is ignored. A missing id reads as 0,
        // which matches nothing because ids start at 1.
        if (it == m_replies.end())
            return;
        std::shared_ptr<Reply> reply = it->second;
        m_replies.erase(it);
        reply->done = true;
        if (message.value(QStringLiteral("error")).isString())
            reply->failure = message.value(QStringLiteral("error")).toString();
        // Without a waiter the coroutine has not suspended yet, and await_ready will see done.
        if (reply->waiter)
            resumeFromEventLoop(reply->waiter);
    } else if (event == QLatin1String("message")) {
        emit webMessageReceived(message.value(QStringLiteral("text")).toString());
    } else if (event == QLatin1String("closed")) {
        // The helper's closed event and the end of the process both lead here or to onFinished;
        // the flag lets closed be emitted once.
        if (!m_closedEmitted) {
            m_closedEmitted = true;
            emit closed();
        }
    }
}

void CallWindowProcess::onFinished()
{
    failAll(QStringLiteral("The call window is gone"));
    auto exits = std::move(m_exitWaiters);
    m_exitWaiters.clear();
    for (auto &waiter : exits) {
        waiter->done = true;
        if (waiter->waiter)
            resumeFromEventLoop(waiter->waiter);
    }
    if (!m_closedEmitted) {
        m_closedEmitted = true;
        // Emitted last, because a receiver may drop this window.
        emit closed();
    }
}

void CallWindowProcess::failAll(const QString &reason)
{
    // The map is emptied before anything is settled. A moved-from map has no guaranteed contents,
    // hence the explicit clear.
    auto replies = std::move(m_replies);
    m_replies.clear();
    for (auto &[id, reply] : replies) {
        reply->done = true;
        reply->failure = reason;
        if (reply->waiter)
            resumeFromEventLoop(reply->waiter);
    }
}

CallWindowProcessService::CallWindowProcessService()
    : m_program(QCoreApplication::applicationDirPath() + QStringLiteral("/tolvic_call_window"))
{
}

CallWindowProcessService::CallWindowProcessService(QString program)
    : m_program(std::move(program))
{
}

bool CallWindowProcessService::isRuntimeAvailable() const
{
    // Checks only that the file exists and may be executed; the helper is not run.
    const QFileInfo info(program());
    return info.isFile() && info.isExecutable();
}

QCoro::Task<std::shared_ptr<WebViewWindow>> CallWindowProcessService::createWindow(WebViewWindowConfiguration configuration)
{
    // This reference keeps the window alive while it starts. If start throws, the last reference
    // goes and the destructor ends the helper.
    auto window = std::make_shared<CallWindowProcess>();
    QCoro::Task<> starting = window->start(m_program, configuration);
    co_await std::move(starting);
    std::shared_ptr<WebViewWindow> created = window;
    co_return created;
}

} // namespace tolvic
