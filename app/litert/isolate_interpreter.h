#pragma once

#include "litert/tensor_value.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <vector>

class QThread;

namespace tolvic {

enum class IsolateInterpreterState { idle, loading };

// "IsolateInterpreterState." followed by the state's name.
QString isolateInterpreterStateToString(IsolateInterpreterState state);

// Runs an existing interpreter's inference on a worker thread of its own ("TfLiteInterpreterIsolate")
// so that the thread that owns the interpreter stays free meanwhile. The owner's thread must run
// an event loop: the worker reports to it by messages. Outputs are read on the owner's thread once
// the worker reports the run done; the owner never touches the interpreter between the two.
//
// The runner never deletes the native interpreter: its owner closes the runner first, then the
// interpreter.
class IsolateInterpreter : public QObject {
    Q_OBJECT

public:
    // Starts the worker; completes once the worker is ready for requests.
    static QCoro::Task<std::unique_ptr<IsolateInterpreter>> create(quintptr address);

    ~IsolateInterpreter() override;

    // Runs the interpreter on the worker with `inputs` (as Interpreter::runInference takes them),
    // then fills, on this thread, the destination of every output index (Tensor::copyTo). Returns at
    // once without running while closed or while a run is under way; a run interrupted by close()
    // returns without reading outputs. A failure of the run on the worker is rethrown here; an
    // output index without a destination fails with TfLiteAbsentValueError after the run. The
    // destinations must outlive the call.
    QCoro::Task<> runForMultipleInputs(std::vector<TensorValue> inputs, std::map<int, TensorValue *> outputs);

    // Stops the worker (after the run it may be in) and ends a waiting run; a second call does nothing.
    void close();

    IsolateInterpreterState state() const;
    bool isClosed() const;
    quintptr address() const { return m_address; }
    QThread *workerThread() const { return m_thread.get(); }

Q_SIGNALS:
    void stateChanges(tolvic::IsolateInterpreterState state);

private:
    struct Shared;
    struct WorkerState;

    explicit IsolateInterpreter(quintptr address);
    QCoro::Task<> init();
    void setState(IsolateInterpreterState state);
    void onWorkerMessage(IsolateInterpreterState state, std::exception_ptr failure);
    void sendRequest(std::vector<TensorValue> inputs);

    quintptr m_address;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<WorkerState> m_worker;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_requestPort;
};

} // namespace tolvic
