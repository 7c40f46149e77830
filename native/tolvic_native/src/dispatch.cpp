// Exported entry points: buffers, the two dispatchers, reference counts and set-up hooks.
#include "tolvic_native.h"

#include "module.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#ifndef TOLVIC_NATIVE_INTERFACE_HASH
#define TOLVIC_NATIVE_INTERFACE_HASH 1180523609
#endif

namespace tolvic_native {

uint64_t nextHandleValue()
{
    // Counting starts at 1, so handles run 1, 2, 3 and 0 stays out of use short of a 64-bit wrap.
    // The atomic add gives two threads two different values.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

namespace {

const OperationTable &operations()
{
    // Built once, on the first call, under the language's guarantee for local statics. It is only
    // read afterwards, so callers and the worker thread can look up entries without a lock.
    static const OperationTable table = [] {
        OperationTable t;
        registerOlmNative(t);
        registerMediaOperations(t);
        t[36] = OperationEntry{[](Reader &args, CallScope &) {
                                   args.expectEnd();
                                   mediaQuiet();
                                   return successFrame();
                               },
                               true, false};
        return t;
    }();
    return table;
}

std::vector<uint8_t> panicFrame(const std::string &message)
{
    return Writer(FrameKind::panic).text(message).take();
}

// Turns the outcome of one call into a frame, since the callers sit beyond a C boundary. A success
// frame comes from the operation itself, an OperationError may become an error frame, and other
// exceptions become panic frames.
std::vector<uint8_t> run(int32_t funcId, const uint8_t *ptr, int64_t len, bool async)
{
    try {
        const auto &table = operations();
        auto it = table.find(funcId);
        if (it == table.end())
            return panicFrame("unknown function id " + std::to_string(funcId));
        // The mode is fixed at registration: id 40 is synchronous, so sending it through the
        // asynchronous entry gives a panic frame and the operation does not run.
        if (it->second.async != async)
            return panicFrame("function " + std::to_string(funcId) + " called in the wrong mode");
        Reader args(ptr, static_cast<size_t>(len));
        // Declared outside the inner try, so the scope still exists while the error frame is
        // built.
        CallScope scope;
        try {
            return it->second.run(args, scope);
        } catch (const OperationError &error) {
            // Only entries registered with error texts may answer with an error frame. The same
            // exception from id 14 gives an error frame, from id 9 a panic.
            if (!it->second.hasErrorText)
                return panicFrame(error.text);
            return Writer(FrameKind::error).text(error.text).take();
        }
    } catch (const std::exception &error) {
        return panicFrame(error.what());
    } catch (...) {
        return panicFrame("unknown failure");
    }
}

// Read on the worker thread while other threads set or clear it; null means finished results are
// dropped.
std::atomic<tolvic_native_post_fn> g_post{nullptr};

// Asynchronous calls run one after another on the library's own thread.
class AsyncWorker {
public:
    ~AsyncWorker() { stop(); }

    // A job submitted after stop() is dropped without a frame. The thread starts with the first
    // accepted job, and testing joinable() under the lock keeps a second one from starting.
    void submit(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
    }
    // Lets the queued jobs finish, then joins. The join is outside the lock because loop() needs
    // the mutex to drain the queue, and it is skipped on the worker itself, which cannot join
    // itself. A second call, such as the destructor's after a shutdown, finds nothing to join.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopped || !m_jobs.empty(); });
                // An empty queue here means stop was requested; with jobs left, the loop keeps
                // going until they are done.
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs with the mutex released, so submit() does not wait for a long job.
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::thread m_thread;
    bool m_stopped = false;
};

AsyncWorker &asyncWorker()
{
    static AsyncWorker worker;
    return worker;
}

} // namespace
} // namespace tolvic_native

using namespace tolvic_native;

extern "C" {

int32_t tolvic_native_interface_hash(void)
{
    return TOLVIC_NATIVE_INTERFACE_HASH;
}

void tolvic_native_init_post(tolvic_native_post_fn post)
{
    g_post.store(post);
}

void tolvic_native_shutdown(void)
{
    // The order matters: the worker drains its queue while the post function is still set, so
    // those results are delivered, and the pickle key is wiped last.
    mediaShutdown();
    asyncWorker().stop();
    g_post.store(nullptr);
    olmShutdown();
}

uint8_t *tolvic_native_buffer_new(int64_t capacity)
{
    if (capacity < 0)
        return nullptr;
    return static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity > 0 ? capacity : 1)));
}

uint8_t *tolvic_native_buffer_grow(uint8_t *ptr, int64_t, int64_t new_capacity)
{
    // On a negative capacity or a failed realloc the old block stays valid and still belongs to
    // the caller. Zero is raised to 1 because realloc with size 0 may free the block.
    if (new_capacity < 0)
        return nullptr;
    return static_cast<uint8_t *>(std::realloc(ptr, static_cast<size_t>(new_capacity > 0 ? new_capacity : 1)));
}

void tolvic_native_buffer_free(uint8_t *ptr, int64_t)
{
    std::free(ptr);
}

tolvic_native_result tolvic_native_dispatch_sync(int32_t func_id, uint8_t *ptr, int64_t, int64_t len)
{
    // Takes ownership of the argument buffer and frees it once the operation has run; the returned
    // block goes back through tolvic_native_result_free.
    std::vector<uint8_t> frame = run(func_id, ptr, len, false);
    std::free(ptr);
    auto *out = static_cast<uint8_t *>(std::malloc(frame.size()));
    std::copy(frame.begin(), frame.end(), out);
    return tolvic_native_result{out, static_cast<int64_t>(frame.size())};
}

void tolvic_native_dispatch_async(int32_t func_id, int64_t port, uint8_t *ptr, int64_t, int64_t len)
{
    // The arguments are copied and the caller's buffer freed before returning, so the queued job
    // owns what it reads.
    std::vector<uint8_t> args(ptr, ptr + len);
    std::free(ptr);
    asyncWorker().submit([func_id, port, args = std::move(args)] {
        std::vector<uint8_t> frame = run(func_id, args.data(), static_cast<int64_t>(args.size()), true);
        // Loaded once, so the check and the call use the same pointer even if it is cleared in
        // between. The frame lives only until post returns.
        if (auto post = g_post.load())
            post(port, frame.data(), static_cast<int64_t>(frame.size()));
    });
}

void tolvic_native_result_free(uint8_t *ptr, int64_t)
{
    std::free(ptr);
}

void tolvic_native_olm_account_increment(uint64_t handle)
{
    olmIncrement(0, handle);
}
void tolvic_native_olm_account_decrement(uint64_t handle)
{
    olmDecrement(0, handle);
}
void tolvic_native_olm_session_increment(uint64_t handle)
{
    olmIncrement(1, handle);
}
void tolvic_native_olm_session_decrement(uint64_t handle)
{
    olmDecrement(1, handle);
}
void tolvic_native_olm_message_increment(uint64_t handle)
{
    olmIncrement(2, handle);
}
void tolvic_native_olm_message_decrement(uint64_t handle)
{
    olmDecrement(2, handle);
}
int64_t tolvic_native_olm_live_objects(void)
{
    return olmLiveObjects();
}

void tolvic_native_olm_set_pickle_key(const uint8_t *key, int64_t len)
{
    // A null key or a length of zero or less clears the stored key; the test also keeps a negative
    // length from becoming a huge size_t.
    if (key == nullptr || len <= 0)
        olmSetPickleKey(nullptr, 0);
    else
        olmSetPickleKey(key, static_cast<size_t>(len));
}

} // extern "C"
