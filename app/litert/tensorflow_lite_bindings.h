#pragma once

#include "litert/tflite_c_types.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace tolvic {

class NativeLibrary;

// The inference library's C functions, bound by name on their first call and kept for the life of
// the thread. A function the library lacks fails only when it is called, with the platform's lookup
// error; a failed lookup stores nothing, so the next call looks the name up again.
class TensorFlowLiteBindings {
public:
    explicit TensorFlowLiteBindings(std::unique_ptr<NativeLibrary> library);
    ~TensorFlowLiteBindings();
    TensorFlowLiteBindings(const TensorFlowLiteBindings &) = delete;
    TensorFlowLiteBindings &operator=(const TensorFlowLiteBindings &) = delete;

    // The library file these bindings call into.
    QString libraryPath() const;

    TfLiteModel *TfLiteModelCreate(const void *modelData, size_t modelSize);
    TfLiteModel *TfLiteModelCreateFromFile(const char *modelPath);
    void TfLiteModelDelete(TfLiteModel *model);

    TfLiteInterpreterOptions *TfLiteInterpreterOptionsCreate();
    void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions *options, int32_t numThreads);
    void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions *options, TfLiteDelegate *delegate);
    void TfLiteInterpreterOptionsAddCustomOp(TfLiteInterpreterOptions *options, const char *name, const TfLiteRegistration *registration,
                                             int32_t minVersion, int32_t maxVersion);

    TfLiteInterpreter *TfLiteInterpreterCreate(const TfLiteModel *model, const TfLiteInterpreterOptions *optionalOptions);
    void TfLiteInterpreterDelete(TfLiteInterpreter *interpreter);
    int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter *interpreter);
    TfLiteTensor *TfLiteInterpreterGetInputTensor(const TfLiteInterpreter *interpreter, int32_t inputIndex);
    TfLiteStatus TfLiteInterpreterResizeInputTensor(TfLiteInterpreter *interpreter, int32_t inputIndex, const int32_t *inputDims,
                                                    int32_t inputDimsSize);
    TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter *interpreter);
    TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter *interpreter);
    int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter *interpreter);
    const TfLiteTensor *TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter *interpreter, int32_t outputIndex);

    int32_t TfLiteTensorType(const TfLiteTensor *tensor);
    int32_t TfLiteTensorNumDims(const TfLiteTensor *tensor);
    int32_t TfLiteTensorDim(const TfLiteTensor *tensor, int32_t dimIndex);
    size_t TfLiteTensorByteSize(const TfLiteTensor *tensor);
    void *TfLiteTensorData(const TfLiteTensor *tensor);
    const char *TfLiteTensorName(const TfLiteTensor *tensor);
    TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor *tensor, const void *inputData, size_t inputDataSize);
    TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor *outputTensor, void *outputData, size_t outputDataSize);
    TfLiteStatus TfLiteTensorRealloc(size_t numBytes, TfLiteTensor *tensor);

    TfLiteXNNPackDelegateOptions TfLiteXNNPackDelegateOptionsDefault();
    TfLiteDelegate *TfLiteXNNPackDelegateCreate(const TfLiteXNNPackDelegateOptions *options);
    void TfLiteXNNPackDelegateDelete(TfLiteDelegate *delegate);

private:
    struct Slots;
    template<typename F>
    struct Slot {
        void *address = nullptr; // the entry address, looked up by the exported name
        F *callable = nullptr;   // the same address, typed with the function's C signature
    };
    template<typename F>
    F *bind(Slot<F> &slot, const char *name);

    std::unique_ptr<NativeLibrary> m_library;
    std::unique_ptr<Slots> m_slots;
};

// The calling thread's bindings. The first access on a thread opens the library (from
// "TFLITE_LIB_PATH", then the executable's folder) and keeps it open for the life of the thread;
// when nothing opens it fails with TfLiteUnsupportedError and the next access searches again.
TensorFlowLiteBindings &tfliteBinding();

// Tries the library named by the environment variable (when set and not empty), then each
// candidate, appending each place tried to `attempts`; answers the first that opens, or null.
// Only absolute paths of existing files are opened, never a name looked up on a search path.
std::unique_ptr<NativeLibrary> probeLibraryPaths(QStringList &attempts, const QString &variable, const QStringList &candidates);

// The folder of the running executable, symbolic links resolved.
QString executableDirectory();

// The file names the layer looks for in the executable's folder.
QString tfliteLibraryFileName();
QString tfliteCustomOpsLibraryFileName();

// The failure text when the inference library cannot be opened, listing `attempts`.
QString tfliteLibraryLoadFailureText(const QStringList &attempts);

} // namespace tolvic
