/*
 * Runs inference on a worker thread and resumes the awaiting coroutine on the owner's thread.
 * create() starts the thread and waits until its event loop answers; a run then posts its inputs
 * to an object living on that thread and suspends. The worker reports loading and idle through
 * queued calls, and idle resumes the coroutine, which rethrows a stored failure or reads the
 * outputs through a second wrapper of the same native interpreter. Shared is touched only on the
 * owner's thread and has no lock. close() may cut in during a wait, so both waits are followed by
 * a test of the closed flag.
 */
#include "litert/isolate_interpreter.h"

#include "litert/interpreter.h"
#include "litert/litert_errors.h"

#include <QThread>

#include <coroutine>
#include <exception>
#include <utility>

namespace tolvic {

QString isolateInterpreterStateToString(IsolateInterpreterState state)
{
    return state == IsolateInterpreterState::idle ? QStringLiteral("IsolateInterpreterState.idle")
                                                  : QStringLiteral("IsolateInterpreterState.loading");
}

// What the owner's thread knows; a run in progress keeps it alive past the runner.
struct IsolateInterpreter::Shared {
    IsolateInterpreterState state = IsolateInterpreterState::idle;
    bool closed = false;
    bool portReady = false;
    std::exception_ptr failure;
    // One slot is enough: a second run returns at once while the state is loading.
    std::coroutine_handle<> waiter;
    // Reads the outputs on the owner's thread.
    std::unique_ptr<Interpreter> callerInterpreter;

    void resumeWaiter()
    {
        if (waiter) {
            // The slot is emptied before the resume because the resumed caller may start its next
            // run at once and store a new handle in it.
            const std::coroutine_handle<> handle = std::exchange(waiter, {});
            handle.resume();
        }
    }
};

// What the worker thread keeps between requests.
struct IsolateInterpreter::WorkerState {
    // Made on the worker at the first request and then reused while the address stays the same.
    std::unique_ptr<Interpreter> wrapper;
    quintptr address = 0;
};

namespace {

struct Wait {
    bool ready;
    std::coroutine_handle<> *slot;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
    void await_resume() const noexcept {}
};

// Made outside the coroutine bodies (no braced initialisers there).
Wait waitUnless(bool ready, std::coroutine_handle<> *slot)
{
    Wait wait;
    wait.ready = ready;
    wait.slot = slot;
    return wait;
}

} // namespace

IsolateInterpreter::IsolateInterpreter(quintptr address)
    : m_address(address)
    , m_shared(std::make_shared<Shared>())
    , m_worker(std::make_shared<WorkerState>())
{
}

IsolateInterpreter::~IsolateInterpreter()
{
    close();
}

QCoro::Task<std::unique_ptr<IsolateInterpreter>> IsolateInterpreter::create(quintptr address)
{
    std::unique_ptr<IsolateInterpreter> runner(new IsolateInterpreter(address));
    co_await runner->init();
    co_return runner;
}

QCoro::Task<> IsolateInterpreter::init()
{
    // Holding its own reference lets the coroutine read the closed flag after the wait without
    // going through the runner.
    std::shared_ptr<Shared> shared = m_shared;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("TfLiteInterpreterIsolate"));
    m_requestPort = std::make_unique<QObject>();
    m_requestPort->moveToThread(m_thread.get());
    // The worker announces its request port once its loop runs.
    connect(
        m_thread.get(), &QThread::started, m_requestPort.get(),
        [this] {
            // The started signal is emitted on the new thread, so the flag is set by a queued call
            // back on the owner's thread.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_shared->portReady = true;
                    m_shared->resumeWaiter();
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    m_thread->start();
    co_await waitUnless(shared->portReady || shared->closed, &shared->waiter);
    if (!shared->closed)
        shared->callerInterpreter = Interpreter::fromAddress(m_address);
}

IsolateInterpreterState IsolateInterpreter::state() const
{
    return m_shared->state;
}

bool IsolateInterpreter::isClosed() const
{
    return m_shared->closed;
}

void IsolateInterpreter::setState(IsolateInterpreterState state)
{
    m_shared->state = state;
    if (!m_shared->closed)
        Q_EMIT stateChanges(state);
}

void IsolateInterpreter::onWorkerMessage(IsolateInterpreterState state, std::exception_ptr failure)
{
    if (m_shared->closed)
        return;
    if (failure)
        m_shared->failure = failure;
    // Failure and state are stored before the resume: the resumed coroutine reads the failure at
    // once, and its caller can start a new run only in the idle state.
    setState(state);
    if (state == IsolateInterpreterState::idle)
        m_shared->resumeWaiter();
}

void IsolateInterpreter::sendRequest(std::vector<TensorValue> inputs)
{
    const quintptr address = m_address;
    std::shared_ptr<WorkerState> worker = m_worker;
    IsolateInterpreter *runner = this;
    // Runs on the worker thread; the inputs travel with the message.
    QMetaObject::invokeMethod(
        m_requestPort.get(),
        [runner, worker, address, inputs = std::move(inputs)] {
            const auto report = [runner](IsolateInterpreterState state, std::exception_ptr failure) {
                QMetaObject::invokeMethod(
                    runner, [runner, state, failure] { runner->onWorkerMessage(state, failure); }, Qt::QueuedConnection);
            };
            std::exception_ptr failure;
            try {
                if (!worker->wrapper || worker->address != address) {
                    worker->wrapper = Interpreter::fromAddress(address);
                    worker->address = address;
                }
                report(IsolateInterpreterState::loading, nullptr);
                worker->wrapper->runInference(inputs);
            } catch (...) {
                // An exception must not leave a function called by the event loop, so it is
                // carried to the owner's thread and rethrown there.
                failure = std::current_exception();
            }
            report(IsolateInterpreterState::idle, failure);
        },
        Qt::QueuedConnection);
}

namespace {

void readOutputs(Interpreter &interpreter, const std::map<int, TensorValue *> &outputs)
{
    const std::vector<Tensor> &tensors = interpreter.getOutputTensors();
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto it = outputs.find(static_cast<int>(i));
        // Outputs are filled in order up to the first missing one: with destinations for 0 and 2
        // of three outputs, 0 is written, then the call fails at 1.
        if (it == outputs.end() || it->second == nullptr)
            throw TfLiteAbsentValueError(QStringLiteral("No destination for output %1").arg(i));
        tensors[i].copyTo(*it->second);
    }
}

} // namespace

QCoro::Task<> IsolateInterpreter::runForMultipleInputs(std::vector<TensorValue> inputs, std::map<int, TensorValue *> outputs)
{
    std::shared_ptr<Shared> shared = m_shared;
    if (shared->closed || shared->state == IsolateInterpreterState::loading)
        co_return;
    setState(IsolateInterpreterState::loading);
    sendRequest(std::move(inputs));
    // No wake-up can be missed: the worker's reports are queued to this thread and handled only
    // after the coroutine has suspended and control is back in the event loop.
    co_await waitUnless(false, &shared->waiter);
    // Closed meanwhile: the worker has stopped, and the outputs are left alone.
    if (shared->closed)
        co_return;
    if (shared->failure) {
        // Taking the failure out keeps the next run from rethrowing it.
        const std::exception_ptr failure = std::exchange(shared->failure, nullptr);
        std::rethrow_exception(failure);
    }
    readOutputs(*shared->callerInterpreter, outputs);
}

void IsolateInterpreter::close()
{
    if (m_shared->closed)
        return;
    // Set before the wait so that reports still queued are ignored; the waiter is resumed last,
    // finds the flag set and returns.
    m_shared->closed = true;
    if (m_thread) {
        m_thread->quit();
        m_thread->wait(); // after the run it may be in
    }
    // The object lives on the worker thread, so deleting it from here has to come after that
    // thread has finished.
    m_requestPort.reset();
    m_worker.reset();
    m_shared->resumeWaiter();
}

} // namespace tolvic
