// The worker-thread runner of an interpreter, with the iris model and its reference fixture.
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/isolate_interpreter.h"
#include "litert/litert_errors.h"
#include "litert/litert_test_support.h"
#include "litert/reference_fixture.h"
#include "litert/tensor_helpers.h"
#include "litert/tensor_value_printer.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <cstring>

using namespace tolvic;
using namespace tolvic::test;

namespace {

// Read from disk once, on first use, and then only read by the tests.
const ReferenceFixture &irisFixture()
{
    static const ReferenceFixture fixture = ReferenceFixture::load(fixturePath(QStringLiteral("iris_landmark__astronaut_eye.bin")));
    return fixture;
}

// Hands the image over as raw bytes, 12288 floats in 49152 bytes, so a run copies it into the
// input without resizing anything.
TensorValue irisInput()
{
    const std::vector<float> &values = irisFixture().inputs[0].values;
    TensorValue::ByteList bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return TensorValue(bytes);
}

std::unique_ptr<Interpreter> irisInterpreter()
{
    QFile file(modelPath(QStringLiteral("iris_landmark.tflite")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return Interpreter::fromBuffer(file.readAll());
}

// Flattens the nested destination and compares it with the reference to within 0.001. A
// destination that was never filled fails here too, as its values aren't the reference's.
void expectIrisOutput(const TensorValue &destination)
{
    const std::vector<float> actual = flattenDynamicTensor(destination);
    const std::vector<float> &expected = irisFixture().outputs[0].values;
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-3) << "element " << i;
}

// A fresh destination with the output's shape. Tests also compare against a new one to show that a
// refused or aborted run wrote nothing.
TensorValue emptyDestination()
{
    return allocTensorShape({1, 1, 1, 228});
}

// Member order matters: the interpreter is initialized first because creating the runner needs its
// address.
struct Runner {
    std::unique_ptr<Interpreter> interpreter = irisInterpreter();
    std::unique_ptr<IsolateInterpreter> isolate = runSync(IsolateInterpreter::create(interpreter->address()));

    // Members are destroyed only after this body has run. Without the explicit reset, close()
    // would release the native interpreter while the runner still held its address.
    ~Runner()
    {
        // The runner goes before the interpreter it runs.
        isolate.reset();
        interpreter->close();
    }
};

TEST(IsolateInterpreter, RunsOnItsWorkerAndFillsDestinationsOnTheCallerThread)
{
    Runner runner;
    QThread *worker = runner.isolate->workerThread();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->objectName(), QStringLiteral("TfLiteInterpreterIsolate"));
    EXPECT_TRUE(worker->isRunning());
    EXPECT_NE(worker, QThread::currentThread());
    EXPECT_EQ(runner.isolate->state(), IsolateInterpreterState::idle);

    std::vector<IsolateInterpreterState> states;
    std::vector<QThread *> stateThreads;
    // Connected without a context object, the lambda runs directly in whichever thread emits the
    // signal. The recorded threads therefore show where the signal was emitted.
    QObject::connect(runner.isolate.get(), &IsolateInterpreter::stateChanges, [&](IsolateInterpreterState state) {
        states.push_back(state);
        stateThreads.push_back(QThread::currentThread());
    });

    // The second round shows that the same runner and worker can be used again after a finished
    // run.
    for (int round = 0; round < 2; ++round) {
        states.clear();
        TensorValue destination = emptyDestination();
        std::map<int, TensorValue *> outputs;
        outputs[0] = &destination;
        QThread *resumedOn = nullptr;
        // Everything is passed as a parameter because parameters are copied into the coroutine's
        // frame, whereas captures would stay in the temporary lambda object. The map holds plain
        // pointers, so the destination has to outlive the run.
        runSync([](IsolateInterpreter *isolate, TensorValue input, std::map<int, TensorValue *> outs, QThread **thread) -> QCoro::Task<> {
            std::vector<TensorValue> inputs;
            inputs.push_back(std::move(input));
            // The thread is noted right after the await, so it tells where the caller's code
            // resumes: on the calling thread, not on the worker.
            co_await isolate->runForMultipleInputs(std::move(inputs), outs);
            *thread = QThread::currentThread();
        }(runner.isolate.get(), irisInput(), outputs, &resumedOn));

        expectIrisOutput(destination);
        EXPECT_EQ(resumedOn, QThread::currentThread());
        // Set by the call, then reported by the worker as it starts and ends the run.
        EXPECT_EQ(states, (std::vector<IsolateInterpreterState>{IsolateInterpreterState::loading, IsolateInterpreterState::loading,
                                                                IsolateInterpreterState::idle}));
        // The worker's reports also have to be emitted on the caller's thread, so receivers need
        // no locking of their own.
        for (QThread *thread : stateThreads)
            EXPECT_EQ(thread, QThread::currentThread());
        EXPECT_EQ(runner.isolate->state(), IsolateInterpreterState::idle);
    }
}

TEST(IsolateInterpreter, OverlappingCallReturnsAtOnce)
{
    Runner runner;
    TensorValue first = emptyDestination();
    TensorValue second = emptyDestination();
    std::map<int, TensorValue *> firstOutputs;
    firstOutputs[0] = &first;
    std::map<int, TensorValue *> secondOutputs;
    secondOutputs[0] = &second;

    // The task starts at once, without being awaited, which is why the state already reads loading
    // on the next line.
    QCoro::Task<> running = runner.isolate->runForMultipleInputs({irisInput()}, firstOutputs);
    EXPECT_EQ(runner.isolate->state(), IsolateInterpreterState::loading);
    QCoro::Task<> refused = runner.isolate->runForMultipleInputs({irisInput()}, secondOutputs);
    // Ready before any event has been processed: the overlapping call is neither queued nor
    // reported as an error, it simply does nothing. Callers who need each result must await the
    // earlier run first.
    EXPECT_TRUE(refused.isReady());
    runSync(std::move(refused));
    runSync(std::move(running));
    expectIrisOutput(first);
    // Checked after the first run has completed, so a late write to the refused call's destination
    // would be noticed.
    EXPECT_EQ(second, emptyDestination());
}

TEST(IsolateInterpreter, CloseTwiceThenRunsReturnAtOnce)
{
    Runner runner;
    QThread *worker = runner.isolate->workerThread();
    runner.isolate->close();
    EXPECT_TRUE(runner.isolate->isClosed());
    // close() waits for the thread to finish. The pointer taken before is still read here, so the
    // thread object has to outlive the call.
    EXPECT_TRUE(worker->isFinished());
    runner.isolate->close();
    TensorValue destination = emptyDestination();
    std::map<int, TensorValue *> outputs;
    outputs[0] = &destination;
    // A run after close() completes at once without an exception and leaves its destination
    // untouched; only isClosed() tells the caller why.
    QCoro::Task<> run = runner.isolate->runForMultipleInputs({irisInput()}, outputs);
    EXPECT_TRUE(run.isReady());
    runSync(std::move(run));
    EXPECT_EQ(destination, emptyDestination());
}

TEST(IsolateInterpreter, CloseDuringARunLeavesTheOutputsAlone)
{
    Runner runner;
    TensorValue destination = emptyDestination();
    std::map<int, TensorValue *> outputs;
    outputs[0] = &destination;
    int stateChangesAfterClose = 0;
    QCoro::Task<> run = runner.isolate->runForMultipleInputs({irisInput()}, outputs);
    // Still pending, so the close below really meets a run in progress.
    EXPECT_FALSE(run.isReady());
    runner.isolate->close(); // waits for the worker; the call ends without reading the outputs
    // Connected after close() has returned, so the counter covers only signals that arrive late,
    // not those sent while closing.
    QObject::connect(runner.isolate.get(), &IsolateInterpreter::stateChanges, [&] { ++stateChangesAfterClose; });
    EXPECT_TRUE(run.isReady());
    runSync(std::move(run));
    // Messages the worker queued before it ended may still be waiting. Only once they have been
    // processed do the untouched destination and the zero count prove anything.
    drainEvents();
    EXPECT_EQ(destination, emptyDestination());
    EXPECT_EQ(stateChangesAfterClose, 0);
}

TEST(IsolateInterpreter, FailureOfTheRunReachesTheCaller)
{
    Runner runner;
    TensorValue destination = emptyDestination();
    std::map<int, TensorValue *> outputs;
    outputs[0] = &destination;
    // An image of the right shape with one element that is no number: refused while copying in.
    TensorValue image = allocTensorShape({1, 64, 64, 3});
    // The shape stays {1, 64, 64, 3}, so no resize takes place and the failure comes from
    // converting this single element, at row 10, column 20, channel 1.
    image.toList()[0].toList()[10].toList()[20].toList()[1] = TensorValue("text");
    EXPECT_EQ(errorText<ByteConversionError>([&] { runSync(runner.isolate->runForMultipleInputs({image}, outputs)); }),
              QStringLiteral("The input element is String while tensor data type is TensorType.float32"));
    // A failed run has to return the state to idle; left at loading, it would make the next call
    // look like an overlapping one and return without a result.
    EXPECT_EQ(runner.isolate->state(), IsolateInterpreterState::idle);
    EXPECT_EQ(destination, emptyDestination());
    // The runner still serves.
    runSync(runner.isolate->runForMultipleInputs({irisInput()}, outputs));
    expectIrisOutput(destination);
}

TEST(IsolateInterpreter, OutputWithoutDestinationFailsAfterTheRun)
{
    Runner runner;
    // The map has no entry for output 0. The missing destination is reported by an exception, and
    // the runner is idle again afterwards.
    EXPECT_THROW(runSync(runner.isolate->runForMultipleInputs({irisInput()}, {})), TfLiteAbsentValueError);
    EXPECT_EQ(runner.isolate->state(), IsolateInterpreterState::idle);
}

TEST(IsolateInterpreter, CreatedOnlyWithoutDelegate)
{
    auto interpreter = irisInterpreter();
    PerformanceConfig config;
    config.mode = PerformanceMode::xnnpack;
    // Created here only to have a real delegate to pass on; the interpreter above was built
    // without it.
    auto [options, delegate] = InterpreterFactory::create(config);
    ASSERT_NE(delegate, nullptr);
    // With a delegate the result is null, so callers have to be ready to run the interpreter
    // directly. Without one they get a runner bound to the same native address.
    EXPECT_EQ(runSync(InterpreterFactory::createIsolateIfNeeded(interpreter.get(), delegate.get())), nullptr);
    auto runner = runSync(InterpreterFactory::createIsolateIfNeeded(interpreter.get(), nullptr));
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->address(), interpreter->address());
    // Released from the user down to what it uses: the runner first, as it works on the
    // interpreter's address, then the interpreter, then the delegate.
    runner.reset();
    interpreter->close();
    delegate->delete_();
}

TEST(IsolateInterpreterState, Texts)
{
    EXPECT_EQ(isolateInterpreterStateToString(IsolateInterpreterState::idle), QStringLiteral("IsolateInterpreterState.idle"));
    EXPECT_EQ(isolateInterpreterStateToString(IsolateInterpreterState::loading), QStringLiteral("IsolateInterpreterState.loading"));
}

} // namespace
