/*
 * Runs database jobs one after another on a worker thread of its own, in the order they were
 * posted. The first job that needs the file opens it: the contact collation is registered, then
 * the open hook runs, and only then is the executor kept for this and later jobs. A failed opening
 * is remembered and handed to each later job that needs the file, with no second try.
 */
#include "backend/database/database_connection.h"

#include "backend/database/contact_order.h"
#include "backend/database/database_file.h"

#include <QFile>

#include <sqlite3.h>

namespace tolvic {

std::shared_ptr<DatabaseConnection> DatabaseConnection::create(QString path, QString owner)
{
    return std::make_shared<DatabaseConnection>(std::move(path), std::move(owner), Passkey{});
}

DatabaseConnection::DatabaseConnection(QString path, QString owner, Passkey)
    : m_path(std::move(path))
    , m_owner(std::move(owner))
{
    // Started in the body, when all members are initialised, because loop() uses them at once.
    m_thread = std::thread([this] { loop(); });
}

// Jobs already queued still run before the thread ends, so this can block. It must not happen on
// the worker, which cannot join itself.
DatabaseConnection::~DatabaseConnection()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void DatabaseConnection::setOpenHook(OpenHook hook)
{
    std::lock_guard lock(m_mutex);
    m_openHook = std::move(hook);
}

void DatabaseConnection::setChangeSink(ChangeSink sink)
{
    std::lock_guard lock(m_sinkMutex);
    m_sink = std::move(sink);
}

void DatabaseConnection::post(Job job, bool needsOpen)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(job), needsOpen});
    }
    m_wake.notify_one();
}

void DatabaseConnection::closeOnWorker()
{
    m_executor.reset();
    m_closed = true;
    // An earlier failure to open stays the reported reason.
    if (!m_openError)
        m_openError = std::make_exception_ptr(DatabaseStateException(QStringLiteral("Bad state: the database is closed")));
}

void DatabaseConnection::loop()
{
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                break;
            // Taken out so that the job runs without the lock and may itself post().
            entry = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (!entry.needsOpen) {
            entry.job(nullptr, {});
            continue;
        }
        ensureOpen();
        entry.job(m_executor.get(), m_executor ? std::exception_ptr() : m_openError);
    }
    m_executor.reset();
}

void DatabaseConnection::ensureOpen()
{
    if (m_executor || m_openError)
        return;
    if (m_closed) {
        m_openError = std::make_exception_ptr(DatabaseStateException(QStringLiteral("Bad state: the database is closed")));
        return;
    }
    try {
        DatabaseFile::setTemporaryDirectory();
        // Comes before the opening, which does not create a missing file.
        DatabaseFile::prepare(m_path);
        sqlite3 *db = nullptr;
        // The handle never leaves this worker thread: SQLite's own per-call locking is not needed.
        const int rc = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            // A failed open can still leave a handle to release; its message is copied first.
            sqlite3_close_v2(db);
            throw SqliteException(rc, QStringLiteral("SqliteException(%1): %2").arg(rc).arg(text));
        }
        // Another connection to the same file (a sign-in being replaced, a second process) may be
        // writing: wait for it instead of failing at once with "database is locked".
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // The contacts' index uses it: writes to "user" fail without it.
        ContactOrder::registerCollation(db);
        auto executor = std::make_unique<SqlExecutor>(db);
        OpenHook hook;
        {
            std::lock_guard lock(m_mutex);
            hook = m_openHook;
        }
        // If the hook throws, m_executor stays empty, so no job sees a half-prepared database. The
        // change sink follows later, so the hook's own writes are not announced.
        if (hook)
            hook(*executor);
        executor->setChangeSink([this](const QSet<QString> &tables) {
            std::lock_guard lock(m_sinkMutex);
            if (m_sink)
                m_sink(tables);
        });
        m_executor = std::move(executor);
    } catch (...) {
        m_openError = std::current_exception();
    }
}

} // namespace tolvic
