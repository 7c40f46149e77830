/*
 * Gives typed access to the TensorFlow Lite C functions of a library loaded at run time.
 * tfliteBinding() finds and opens the library once per thread, and each wrapper method passes its
 * arguments to the exported function of the same name. bind() looks up that function's address at
 * the first call and keeps it in a slot, so a missing export shows only when the function is first
 * used. The wrappers return handles and status codes as they come; judging null or non-zero
 * results is left to the caller.
 */
#include "litert/tensorflow_lite_bindings.h"

#include "litert/litert_errors.h"
#include "litert/native_library.h"

#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvic {

// One slot for each imported function, typed with its C signature. A lookup by name cannot check a
// signature, so each alias must match the library's declaration in parameter types, order and
// return type; a mismatch would still compile and break the call at run time. Functions with equal
// signatures share an alias, as allocateTensors and invoke do.
struct TensorFlowLiteBindings::Slots {
    using ModelCreate = TfLiteModel *(const void *, size_t);
    using ModelCreateFromFile = TfLiteModel *(const char *);
    using ModelDelete = void(TfLiteModel *);
    using OptionsCreate = TfLiteInterpreterOptions *();
    using OptionsSetNumThreads = void(TfLiteInterpreterOptions *, int32_t);
    using OptionsAddDelegate = void(TfLiteInterpreterOptions *, TfLiteDelegate *);
    using OptionsAddCustomOp = void(TfLiteInterpreterOptions *, const char *, const TfLiteRegistration *, int32_t, int32_t);
    using InterpreterCreate = TfLiteInterpreter *(const TfLiteModel *, const TfLiteInterpreterOptions *);
    using InterpreterDelete = void(TfLiteInterpreter *);
    using InterpreterCount = int32_t(const TfLiteInterpreter *);
    using InterpreterGetInput = TfLiteTensor *(const TfLiteInterpreter *, int32_t);
    using InterpreterResize = TfLiteStatus(TfLiteInterpreter *, int32_t, const int32_t *, int32_t);
    using InterpreterStep = TfLiteStatus(TfLiteInterpreter *);
    using InterpreterGetOutput = const TfLiteTensor *(const TfLiteInterpreter *, int32_t);
    using TensorInt = int32_t(const TfLiteTensor *);
    using TensorDim = int32_t(const TfLiteTensor *, int32_t);
    using TensorByteSize = size_t(const TfLiteTensor *);
    using TensorData = void *(const TfLiteTensor *);
    using TensorName = const char *(const TfLiteTensor *);
    using TensorCopyFrom = TfLiteStatus(TfLiteTensor *, const void *, size_t);
    using TensorCopyTo = TfLiteStatus(const TfLiteTensor *, void *, size_t);
    using TensorRealloc = TfLiteStatus(size_t, TfLiteTensor *);
    using XnnOptionsDefault = TfLiteXNNPackDelegateOptions();
    using XnnCreate = TfLiteDelegate *(const TfLiteXNNPackDelegateOptions *);
    using XnnDelete = void(TfLiteDelegate *);

    Slot<ModelCreate> modelCreate;
    Slot<ModelCreateFromFile> modelCreateFromFile;
    Slot<ModelDelete> modelDelete;
    Slot<OptionsCreate> optionsCreate;
    Slot<OptionsSetNumThreads> optionsSetNumThreads;
    Slot<OptionsAddDelegate> optionsAddDelegate;
    Slot<OptionsAddCustomOp> optionsAddCustomOp;
    Slot<InterpreterCreate> interpreterCreate;
    Slot<InterpreterDelete> interpreterDelete;
    Slot<InterpreterCount> inputTensorCount;
    Slot<InterpreterGetInput> inputTensor;
    Slot<InterpreterResize> resizeInputTensor;
    Slot<InterpreterStep> allocateTensors;
    Slot<InterpreterStep> invoke;
    Slot<InterpreterCount> outputTensorCount;
    Slot<InterpreterGetOutput> outputTensor;
    Slot<TensorInt> tensorType;
    Slot<TensorInt> tensorNumDims;
    Slot<TensorDim> tensorDim;
    Slot<TensorByteSize> tensorByteSize;
    Slot<TensorData> tensorData;
    Slot<TensorName> tensorName;
    Slot<TensorCopyFrom> tensorCopyFromBuffer;
    Slot<TensorCopyTo> tensorCopyToBuffer;
    Slot<TensorRealloc> tensorRealloc;
    // Like the others, the XNNPACK functions are looked up at first use, so a library without them
    // still loads and fails only when one of them is called.
    Slot<XnnOptionsDefault> xnnOptionsDefault;
    Slot<XnnCreate> xnnCreate;
    Slot<XnnDelete> xnnDelete;
};

// Takes over an opened library, which must not be null. No export is looked up here; bind() does
// that on demand.
TensorFlowLiteBindings::TensorFlowLiteBindings(std::unique_ptr<NativeLibrary> library)
    : m_library(std::move(library))
    , m_slots(std::make_unique<Slots>())
{
}

// The library is never unloaded.
TensorFlowLiteBindings::~TensorFlowLiteBindings() = default;

QString TensorFlowLiteBindings::libraryPath() const
{
    return m_library->path();
}

// Returns the slot's function, looking it up in the library the first time. The slot is written
// only after a successful lookup, so a failed one throws and is tried again at the next call. The
// slot has no lock, which is enough while each thread uses its own bindings from tfliteBinding().
template<typename F>
F *TensorFlowLiteBindings::bind(Slot<F> &slot, const char *name)
{
    if (slot.callable != nullptr)
        return slot.callable;
    QString error;
    void *address = m_library->resolve(name, &error);
    if (address == nullptr)
        throw TfLiteSymbolLookupError(error);
    slot.address = address;
    // The function type comes from the slot, so the cast is only as right as the alias in Slots.
    slot.callable = reinterpret_cast<F *>(address);
    return slot.callable;
}

// Expands to the resolved function pointer, which the wrappers call at once with their own
// arguments. The first argument is a member of Slots and the second the exported name; the two
// must belong together, since the compiler cannot tell when they do not.
#define TOLVIC_TFLITE_CALL(slot, name) bind(m_slots->slot, name)

// The data is passed on without a copy, so it must stay in place while the library uses the model.
// Model keeps its native copy for this reason.
TfLiteModel *TensorFlowLiteBindings::TfLiteModelCreate(const void *modelData, size_t modelSize)
{
    return TOLVIC_TFLITE_CALL(modelCreate, "TfLiteModelCreate")(modelData, modelSize);
}

TfLiteModel *TensorFlowLiteBindings::TfLiteModelCreateFromFile(const char *modelPath)
{
    return TOLVIC_TFLITE_CALL(modelCreateFromFile, "TfLiteModelCreateFromFile")(modelPath);
}

void TensorFlowLiteBindings::TfLiteModelDelete(TfLiteModel *model)
{
    TOLVIC_TFLITE_CALL(modelDelete, "TfLiteModelDelete")(model);
}

TfLiteInterpreterOptions *TensorFlowLiteBindings::TfLiteInterpreterOptionsCreate()
{
    return TOLVIC_TFLITE_CALL(optionsCreate, "TfLiteInterpreterOptionsCreate")();
}

void TensorFlowLiteBindings::TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions *options, int32_t numThreads)
{
    TOLVIC_TFLITE_CALL(optionsSetNumThreads, "TfLiteInterpreterOptionsSetNumThreads")(options, numThreads);
}

void TensorFlowLiteBindings::TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions *options, TfLiteDelegate *delegate)
{
    TOLVIC_TFLITE_CALL(optionsAddDelegate, "TfLiteInterpreterOptionsAddDelegate")(options, delegate);
}

// The name and the registration go through as plain pointers; nothing here extends their lifetime.
void TensorFlowLiteBindings::TfLiteInterpreterOptionsAddCustomOp(TfLiteInterpreterOptions *options, const char *name,
                                                                 const TfLiteRegistration *registration, int32_t minVersion,
                                                                 int32_t maxVersion)
{
    TOLVIC_TFLITE_CALL(optionsAddCustomOp, "TfLiteInterpreterOptionsAddCustomOp")(options, name, registration, minVersion, maxVersion);
}

// A null result means that creation failed, and it is handed back without an exception.
TfLiteInterpreter *TensorFlowLiteBindings::TfLiteInterpreterCreate(const TfLiteModel *model,
                                                                   const TfLiteInterpreterOptions *optionalOptions)
{
    return TOLVIC_TFLITE_CALL(interpreterCreate, "TfLiteInterpreterCreate")(model, optionalOptions);
}

void TensorFlowLiteBindings::TfLiteInterpreterDelete(TfLiteInterpreter *interpreter)
{
    TOLVIC_TFLITE_CALL(interpreterDelete, "TfLiteInterpreterDelete")(interpreter);
}

int32_t TensorFlowLiteBindings::TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter *interpreter)
{
    return TOLVIC_TFLITE_CALL(inputTensorCount, "TfLiteInterpreterGetInputTensorCount")(interpreter);
}

// Indexes run from 0 to the input tensor count minus 1.
TfLiteTensor *TensorFlowLiteBindings::TfLiteInterpreterGetInputTensor(const TfLiteInterpreter *interpreter, int32_t inputIndex)
{
    return TOLVIC_TFLITE_CALL(inputTensor, "TfLiteInterpreterGetInputTensor")(interpreter, inputIndex);
}

// inputDimsSize is the number of extents, not of bytes: [1, 256, 256, 3] is passed with 4. The
// tensors must be allocated again before the next invoke.
TfLiteStatus TensorFlowLiteBindings::TfLiteInterpreterResizeInputTensor(TfLiteInterpreter *interpreter, int32_t inputIndex,
                                                                        const int32_t *inputDims, int32_t inputDimsSize)
{
    return TOLVIC_TFLITE_CALL(resizeInputTensor, "TfLiteInterpreterResizeInputTensor")(interpreter, inputIndex, inputDims, inputDimsSize);
}

// Allocation may move the tensors' memory, so spans taken earlier from Tensor::data() must be
// taken again.
TfLiteStatus TensorFlowLiteBindings::TfLiteInterpreterAllocateTensors(TfLiteInterpreter *interpreter)
{
    return TOLVIC_TFLITE_CALL(allocateTensors, "TfLiteInterpreterAllocateTensors")(interpreter);
}

// Comes after the tensors are allocated and the inputs filled; the outputs are read afterwards.
TfLiteStatus TensorFlowLiteBindings::TfLiteInterpreterInvoke(TfLiteInterpreter *interpreter)
{
    return TOLVIC_TFLITE_CALL(invoke, "TfLiteInterpreterInvoke")(interpreter);
}

int32_t TensorFlowLiteBindings::TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter *interpreter)
{
    return TOLVIC_TFLITE_CALL(outputTensorCount, "TfLiteInterpreterGetOutputTensorCount")(interpreter);
}

// The output handle is const, unlike that of an input, since outputs are read and not written by
// the caller.
const TfLiteTensor *TensorFlowLiteBindings::TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter *interpreter, int32_t outputIndex)
{
    return TOLVIC_TFLITE_CALL(outputTensor, "TfLiteInterpreterGetOutputTensor")(interpreter, outputIndex);
}

// Returns the raw type code, which tensorTypeFromValue() turns into a TensorType.
int32_t TensorFlowLiteBindings::TfLiteTensorType(const TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorType, "TfLiteTensorType")(tensor);
}

int32_t TensorFlowLiteBindings::TfLiteTensorNumDims(const TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorNumDims, "TfLiteTensorNumDims")(tensor);
}

int32_t TensorFlowLiteBindings::TfLiteTensorDim(const TfLiteTensor *tensor, int32_t dimIndex)
{
    return TOLVIC_TFLITE_CALL(tensorDim, "TfLiteTensorDim")(tensor, dimIndex);
}

size_t TensorFlowLiteBindings::TfLiteTensorByteSize(const TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorByteSize, "TfLiteTensorByteSize")(tensor);
}

// The pointer leads into the library's own memory and must not be freed; it can be null, which
// Tensor::data() turns into an empty span.
void *TensorFlowLiteBindings::TfLiteTensorData(const TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorData, "TfLiteTensorData")(tensor);
}

const char *TensorFlowLiteBindings::TfLiteTensorName(const TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorName, "TfLiteTensorName")(tensor);
}

TfLiteStatus TensorFlowLiteBindings::TfLiteTensorCopyFromBuffer(TfLiteTensor *tensor, const void *inputData, size_t inputDataSize)
{
    return TOLVIC_TFLITE_CALL(tensorCopyFromBuffer, "TfLiteTensorCopyFromBuffer")(tensor, inputData, inputDataSize);
}

TfLiteStatus TensorFlowLiteBindings::TfLiteTensorCopyToBuffer(const TfLiteTensor *outputTensor, void *outputData, size_t outputDataSize)
{
    return TOLVIC_TFLITE_CALL(tensorCopyToBuffer, "TfLiteTensorCopyToBuffer")(outputTensor, outputData, outputDataSize);
}

// The size comes before the tensor, as in the C function, unlike in the other tensor calls.
TfLiteStatus TensorFlowLiteBindings::TfLiteTensorRealloc(size_t numBytes, TfLiteTensor *tensor)
{
    return TOLVIC_TFLITE_CALL(tensorRealloc, "TfLiteTensorRealloc")(numBytes, tensor);
}

// The options come back by value, so the struct declared on this side must have the same layout as
// the one the library was built with.
TfLiteXNNPackDelegateOptions TensorFlowLiteBindings::TfLiteXNNPackDelegateOptionsDefault()
{
    return TOLVIC_TFLITE_CALL(xnnOptionsDefault, "TfLiteXNNPackDelegateOptionsDefault")();
}

// The delegate belongs to the caller, who releases it with TfLiteXNNPackDelegateDelete once no
// interpreter uses it.
TfLiteDelegate *TensorFlowLiteBindings::TfLiteXNNPackDelegateCreate(const TfLiteXNNPackDelegateOptions *options)
{
    return TOLVIC_TFLITE_CALL(xnnCreate, "TfLiteXNNPackDelegateCreate")(options);
}

void TensorFlowLiteBindings::TfLiteXNNPackDelegateDelete(TfLiteDelegate *delegate)
{
    TOLVIC_TFLITE_CALL(xnnDelete, "TfLiteXNNPackDelegateDelete")(delegate);
}

#undef TOLVIC_TFLITE_CALL

// Tries the path in the environment variable first, then the candidates in order, and returns the
// first library that opens or null. Each path is added to `attempts` before it is tried, so after
// a failure the list shows all of them in order.
std::unique_ptr<NativeLibrary> probeLibraryPaths(QStringList &attempts, const QString &variable, const QStringList &candidates)
{
    const QString value = qEnvironmentVariable(variable.toUtf8().constData());
    if (!value.isEmpty()) {
        attempts << variable + QStringLiteral(": ") + value;
        // A path that does not open, such as a relative one, is no final failure: the search goes
        // on with the candidates.
        if (auto library = NativeLibrary::open(value))
            return library;
    }
    for (const QString &candidate : candidates) {
        attempts << candidate;
        if (auto library = NativeLibrary::open(candidate))
            return library;
    }
    return nullptr;
}

QString executableDirectory()
{
#ifdef _WIN32
    // Large enough for Windows paths beyond the classic MAX_PATH limit. The returned length leaves
    // out the terminator, so the resize below cuts the buffer to the path itself.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return QFileInfo(QFileInfo(QString::fromStdWString(buffer)).canonicalFilePath()).absolutePath();
#else
    // On Linux this link leads to the running binary. Resolving it gives the real directory even
    // when the program was started through a symbolic link, so the library is looked for beside
    // the binary and not beside the link.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
#endif
}

QString tfliteLibraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("libtensorflowlite_c-win.dll");
#else
    return QStringLiteral("libtensorflowlite_c.so");
#endif
}

QString tfliteCustomOpsLibraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("tflite_custom_ops.dll");
#else
    return QStringLiteral("libtflite_custom_ops.so");
#endif
}

// Builds a message of several lines from the paths tried, each on its own line, as in "  -
// TFLITE_LIB_PATH: /opt/lib.so", followed by the ways to solve the problem.
QString tfliteLibraryLoadFailureText(const QStringList &attempts)
{
    QStringList lines;
    lines << QStringLiteral("Failed to load TensorFlow Lite library. Attempted paths:");
    for (const QString &attempt : attempts)
        lines << QStringLiteral("  - ") + attempt;
    // An empty entry becomes a blank line when the lines are joined.
    lines << QString();
    lines << QStringLiteral("Solutions:");
    lines << QStringLiteral("  1. For production apps: Ensure native libraries are bundled correctly");
    lines << QStringLiteral("  2. For testing: Set TFLITE_LIB_PATH environment variable:");
    lines << QStringLiteral("     TFLITE_LIB_PATH=/path/to/library scripts/test");
    lines << QStringLiteral("  3. For testing: Ensure libraries exist in the project fallback locations");
    return lines.join(QLatin1Char('\n'));
}

// Returns the calling thread's bindings and loads the library at the first call. The reference
// ends with the thread, so it must not be kept for use on another one.
TensorFlowLiteBindings &tfliteBinding()
{
    // One instance per thread means that the slots filled by bind() are not shared between
    // threads.
    thread_local std::unique_ptr<TensorFlowLiteBindings> bindings;
    if (!bindings) {
        QStringList attempts;
        auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"),
                                         {executableDirectory() + QLatin1Char('/') + tfliteLibraryFileName()});
        // The bindings stay unset when this throws, so the next call on the thread searches again,
        // for instance after the variable has been set.
        if (!library)
            throw TfLiteUnsupportedError(tfliteLibraryLoadFailureText(attempts));
        bindings = std::make_unique<TensorFlowLiteBindings>(std::move(library));
    }
    return *bindings;
}

} // namespace tolvic
