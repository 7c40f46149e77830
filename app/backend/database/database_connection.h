#pragma once

#include "backend/database/sql_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvic {

// One SQLite connection on a dedicated worker thread, opened lazily by the first job. Jobs run
// one at a time in the order they were posted; callers on the UI thread await their answers.
struct CloseAwaiter;

class DatabaseConnection : public std::enable_shared_from_this<DatabaseConnection> {
    friend struct CloseAwaiter;
    // Only create() builds connections: they must live in a shared_ptr.
    struct Passkey {};

public:
    // `executor` is null when the connection could not be opened (then `openError` says why) or
    // when the job was posted with needsOpen false.
    using Job = std::function<void(SqlExecutor *executor, std::exception_ptr openError)>;
    using OpenHook = std::function<void(SqlExecutor &)>;
    using ChangeSink = std::function<void(const QSet<QString> &)>;

    // How long a statement waits for another connection's write to end before "database is locked".
    static constexpr int kBusyTimeoutMs = 5000;

    // Nothing is opened until the first job runs. `owner`: the user id the file belongs to (empty
    // when unknown).
    static std::shared_ptr<DatabaseConnection> create(QString path, QString owner = {});
    DatabaseConnection(QString path, QString owner, Passkey);
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection &) = delete;
    DatabaseConnection &operator=(const DatabaseConnection &) = delete;

    const QString &path() const { return m_path; }
    const QString &owner() const { return m_owner; }

    // Runs on the worker right after the file opened (creation and migrations). A failure makes
    // this and every later job fail with it.
    void setOpenHook(OpenHook hook);
    // Receives the tables of each committed write, on the worker thread.
    void setChangeSink(ChangeSink sink);

    void post(Job job, bool needsOpen = true);

    // Awaitable: runs `job` on the worker and resumes the awaiting coroutine on the UI thread.
    template<typename T>
    auto run(std::function<T(SqlExecutor &)> job);

    // Awaitable: closes the connection after the jobs already posted (without opening it when it
    // never was); later jobs fail.
    auto close();

private:
    struct Entry {
        Job job;
        bool needsOpen;
    };
    void loop();
    void ensureOpen();
    void closeOnWorker();

    QString m_path;
    QString m_owner;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;

    // Worker-only state.
    std::unique_ptr<SqlExecutor> m_executor;
    std::exception_ptr m_openError;
    bool m_closed = false;
    OpenHook m_openHook;

    std::mutex m_sinkMutex;
    ChangeSink m_sink;
};

namespace detail {

template<typename T>
struct JobState {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> handle;
};

template<typename T>
struct JobAwaiter {
    std::shared_ptr<DatabaseConnection> connection;
    std::function<T(SqlExecutor &)> job;
    std::shared_ptr<JobState<T>> state = std::make_shared<JobState<T>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        state->handle = handle;
        connection->post(
            [st = state, fn = std::move(job)](SqlExecutor *executor, std::exception_ptr openError) {
                try {
                    if (openError)
                        std::rethrow_exception(openError);
                    st->value.emplace(fn(*executor));
                } catch (...) {
                    st->error = std::current_exception();
                }
                // Resume on the UI thread, after any change notification this job posted.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [st] { st->handle.resume(); }, Qt::QueuedConnection);
            },
            true);
    }
    T await_resume()
    {
        if (state->error)
            std::rethrow_exception(state->error);
        return std::move(*state->value);
    }
};

} // namespace detail

// Awaits the close of a connection.
struct CloseAwaiter {
    std::shared_ptr<DatabaseConnection> connection;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The job holds a plain pointer: the awaiter keeps the connection alive until it resumes,
        // and a job must never own the connection (its last owner would join its own thread).
        DatabaseConnection *conn = connection.get();
        conn->post(
            [conn, handle](SqlExecutor *, std::exception_ptr) {
                conn->closeOnWorker();
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
            },
            false);
    }
    void await_resume() const noexcept {}
};

template<typename T>
auto DatabaseConnection::run(std::function<T(SqlExecutor &)> job)
{
    return detail::JobAwaiter<T>{shared_from_this(), std::move(job)};
}

inline auto DatabaseConnection::close()
{
    return CloseAwaiter{shared_from_this()};
}

} // namespace tolvic
