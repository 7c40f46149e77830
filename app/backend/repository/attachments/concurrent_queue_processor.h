#pragma once

#include "backend/async/resume.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

// The statuses of one queued task, for every caller that added its key. A listener that joins
// late first gets the last status emitted so far, then the later ones; the stream ends once, with
// the worker's failure when it failed.
template<typename S>
class StatusStream {
public:
    using Listener = std::function<void(const S &)>;

    void emitStatus(S status)
    {
        if (m_closed)
            return;
        m_last = status;
        const std::vector<Listener> listeners = m_listeners;
        for (const Listener &listener : listeners)
            listener(status);
    }
    void close(std::exception_ptr error = {})
    {
        if (m_closed)
            return;
        m_closed = true;
        m_error = error;
        m_listeners.clear();
        std::vector<std::coroutine_handle<>> waiters = std::move(m_waiters);
        m_waiters.clear();
        for (std::coroutine_handle<> waiter : waiters)
            resumeFromEventLoop(waiter);
    }
    // Replays the last status, if any, then delivers every later one.
    void listen(Listener listener)
    {
        if (m_last)
            listener(*m_last);
        if (!m_closed)
            m_listeners.push_back(std::move(listener));
    }
    bool isClosed() const { return m_closed; }
    const std::optional<S> &last() const { return m_last; }

    // `auto ending = StatusStream::lastStatus(stream); co_await ending;`: the last status once the
    // stream has ended (none when the worker emitted nothing); rethrows the worker's failure.
    struct LastAwaiter {
        std::shared_ptr<StatusStream> stream;
        bool await_ready() const { return stream->m_closed; }
        void await_suspend(std::coroutine_handle<> handle) { stream->m_waiters.push_back(handle); }
        std::optional<S> await_resume() const
        {
            if (stream->m_error)
                std::rethrow_exception(stream->m_error);
            return stream->m_last;
        }
    };
    static LastAwaiter lastStatus(std::shared_ptr<StatusStream> stream) { return LastAwaiter{std::move(stream)}; }

private:
    std::optional<S> m_last;
    bool m_closed = false;
    std::exception_ptr m_error;
    std::vector<Listener> m_listeners;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// A keyed first-in first-out queue that runs at most `maxConcurrent` tasks at once. Adding a key
// that is waiting or running joins that task's status stream (the new task is dropped); an ended
// task leaves the table, so adding its key again starts it anew. A slot is freed whenever a task
// ends, by success or failure. Used from one thread (the event loop).
template<typename T, typename S>
class ConcurrentQueueProcessor {
public:
    using Emit = std::function<void(S)>;
    using Worker = std::function<QCoro::Task<>(T, Emit)>;
    // Runs a task without waiting for it; answers false when it cannot (its owner is gone).
    using Starter = std::function<bool(std::function<QCoro::Task<>()>)>;

    static constexpr int kMaxConcurrent = 10;

    ConcurrentQueueProcessor(std::function<QString(const T &)> keyOf, Worker worker, Starter starter, int maxConcurrent = kMaxConcurrent)
        : m_inner(std::make_shared<Inner>())
    {
        m_inner->keyOf = std::move(keyOf);
        m_inner->worker = std::move(worker);
        m_inner->starter = std::move(starter);
        m_inner->maxConcurrent = maxConcurrent < 1 ? 1 : maxConcurrent;
    }

    std::shared_ptr<StatusStream<S>> add(T task)
    {
        const QString key = m_inner->keyOf(task);
        const auto found = m_inner->table.find(key);
        if (found != m_inner->table.end())
            return found->second.stream;
        Entry entry{std::move(task), std::make_shared<StatusStream<S>>()};
        std::shared_ptr<StatusStream<S>> stream = entry.stream;
        m_inner->table.emplace(key, std::move(entry));
        m_inner->waiting.push_back(key);
        tryStart(m_inner);
        return stream;
    }

    int running() const { return m_inner->running; }
    int waiting() const { return static_cast<int>(m_inner->waiting.size()); }
    int maxConcurrent() const { return m_inner->maxConcurrent; }

private:
    struct Entry {
        T task;
        std::shared_ptr<StatusStream<S>> stream;
    };
    struct Inner {
        std::function<QString(const T &)> keyOf;
        Worker worker;
        Starter starter;
        int maxConcurrent = kMaxConcurrent;
        std::map<QString, Entry> table;
        std::deque<QString> waiting;
        int running = 0;
    };

    static void tryStart(const std::shared_ptr<Inner> &inner)
    {
        while (inner->running < inner->maxConcurrent && !inner->waiting.empty()) {
            const QString key = inner->waiting.front();
            inner->waiting.pop_front();
            const auto found = inner->table.find(key);
            if (found == inner->table.end())
                continue;
            ++inner->running;
            T task = found->second.task;
            std::shared_ptr<StatusStream<S>> stream = found->second.stream;
            std::weak_ptr<Inner> weak = inner;
            const bool started = inner->starter([weak, key, task, stream]() { return run(weak, key, task, stream); });
            if (!started) {
                --inner->running;
                inner->table.erase(key);
                stream->close(std::make_exception_ptr(std::runtime_error("The download queue is closed")));
            }
        }
    }

    static QCoro::Task<> run(std::weak_ptr<Inner> weak, QString key, T task, std::shared_ptr<StatusStream<S>> stream)
    {
        std::exception_ptr failure;
        try {
            std::shared_ptr<Inner> inner = weak.lock();
            if (!inner)
                throw std::runtime_error("The download queue is gone");
            Emit push = [stream](S status) { stream->emitStatus(std::move(status)); };
            QCoro::Task<> working = inner->worker(task, push);
            inner.reset();
            co_await std::move(working);
        } catch (...) {
            failure = std::current_exception();
        }
        // The slot is freed whatever the outcome, before the listeners hear of it.
        if (std::shared_ptr<Inner> inner = weak.lock()) {
            --inner->running;
            const auto found = inner->table.find(key);
            if (found != inner->table.end() && found->second.stream == stream)
                inner->table.erase(found);
            tryStart(inner);
        }
        stream->close(failure);
    }

    std::shared_ptr<Inner> m_inner;
};

} // namespace tolvic
