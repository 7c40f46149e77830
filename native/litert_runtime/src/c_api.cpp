// The exported C functions: thin, null-safe wrappers over the interpreter. Every failure is
// reported through the library's error sink and answered with null or a non-zero status.
#include "interpreter.h"
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using namespace tolvic::litert;

namespace {

// Model files larger than this are refused before they are read.
constexpr long kMaxModelFileBytes = 1L << 30;
constexpr size_t kMaxStringTensorBytes = size_t{1} << 30;

// Parses a model and wraps it in the C handle. The handle holds a shared pointer, so an
// interpreter created from it keeps the parsed data alive through its own reference.
TfLiteModel *modelFromBytes(const uint8_t *data, size_t size)
{
    std::string error;
    std::shared_ptr<const ModelData> model = loadModel(data, size, error);
    if (!model) {
        reportError(error);
        return nullptr;
    }
    return new (std::nothrow) TfLiteModel{std::move(model)};
}

} // namespace

extern "C" {

TfLiteModel *TfLiteModelCreate(const void *model_data, size_t model_size)
{
    try {
        return modelFromBytes(static_cast<const uint8_t *>(model_data), model_size);
    } catch (const std::bad_alloc &) {
        reportError("model: out of memory");
        return nullptr;
    }
}

// Reads the whole file into memory, then parses it as TfLiteModelCreate does. The size is found by
// seeking to the end, so something that cannot seek, such as a pipe, is refused.
TfLiteModel *TfLiteModelCreateFromFile(const char *model_path)
{
    if (model_path == nullptr)
        return nullptr;
    std::FILE *file = std::fopen(model_path, "rb");
    if (file == nullptr) {
        reportError(std::string("model: cannot open ") + model_path);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    // Stays -1 when the seek fails, so one test below covers a failed seek, a failed ftell (which
    // also gives -1) and a file over the limit.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || size > kMaxModelFileBytes || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        reportError(std::string("model: cannot read ") + model_path);
        return nullptr;
    }
    TfLiteModel *model = nullptr;
    // Catching the allocation failure here lets control reach the fclose below instead of leaving
    // the file open.
    try {
        bytes.resize(static_cast<size_t>(size));
        // An empty file skips fread, since an empty vector's data pointer may be null, and goes to
        // the parser with size 0. A file that shrank after it was measured gives a short read and
        // is refused.
        const size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
        if (read == bytes.size())
            model = modelFromBytes(bytes.data(), bytes.size());
        else
            reportError(std::string("model: cannot read ") + model_path);
    } catch (const std::bad_alloc &) {
        reportError("model: out of memory");
    }
    std::fclose(file);
    return model;
}

void TfLiteModelDelete(TfLiteModel *model)
{
    delete model;
}

TfLiteInterpreterOptions *TfLiteInterpreterOptionsCreate(void)
{
    return new (std::nothrow) TfLiteInterpreterOptions();
}

// Stores the count as given; Interpreter::create clamps it to 1..kMaxThreads, so 0 or -3 ends as
// one thread.
void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions *options, int32_t num_threads)
{
    if (options != nullptr)
        options->threads = num_threads;
}

// Keeps the pointer, not a copy. The delegate must stay alive until TfLiteInterpreterCreate has
// read these options, and if several are added, the last one decides the settings.
void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions *options, TfLiteDelegate *delegate)
{
    if (options != nullptr && delegate != nullptr)
        options->delegates.push_back(delegate);
}

// Copies the registration record, so the caller's struct may go away afterwards. Both version
// bounds are inclusive, and a later entry that matches the same name and version wins over an
// earlier one.
void TfLiteInterpreterOptionsAddCustomOp(TfLiteInterpreterOptions *options, const char *name, const TfLiteRegistration *registration,
                                         int32_t min_version, int32_t max_version)
{
    if (options == nullptr || name == nullptr || registration == nullptr) {
        reportError("custom operator: options, name and registration are required");
        return;
    }
    options->customOps.push_back({name, *registration, min_version, max_version});
}

// The options are copied into a config and the model data is shared, so both handles may be
// deleted once this returns. Null options mean the default config.
TfLiteInterpreter *TfLiteInterpreterCreate(const TfLiteModel *model, const TfLiteInterpreterOptions *optional_options)
{
    if (model == nullptr || !model->data)
        return nullptr;
    try {
        std::string error;
        auto impl = Interpreter::create(model->data, configFromOptions(optional_options), error);
        if (!impl) {
            reportError(error);
            return nullptr;
        }
        return new TfLiteInterpreter{std::move(impl)};
    } catch (const std::exception &e) {
        reportError(std::string("interpreter: ") + e.what());
        return nullptr;
    }
}

void TfLiteInterpreterDelete(TfLiteInterpreter *interpreter)
{
    delete interpreter;
}

int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter *interpreter)
{
    return interpreter != nullptr ? interpreter->impl->inputCount() : 0;
}

// The returned tensor belongs to the interpreter and must not be deleted by the caller. Its
// address stays the same across resizing and allocation, but its data pointer and byte size change
// when tensors are allocated.
TfLiteTensor *TfLiteInterpreterGetInputTensor(const TfLiteInterpreter *interpreter, int32_t input_index)
{
    return interpreter != nullptr ? interpreter->impl->inputTensor(input_index) : nullptr;
}

TfLiteStatus TfLiteInterpreterResizeInputTensor(TfLiteInterpreter *interpreter, int32_t input_index, const int32_t *input_dims,
                                                int32_t input_dims_size)
{
    if (interpreter == nullptr)
        return kTfLiteError;
    return interpreter->impl->resizeInput(input_index, input_dims, input_dims_size);
}

TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter *interpreter)
{
    if (interpreter == nullptr)
        return kTfLiteError;
    try {
        return interpreter->impl->allocateTensors();
    } catch (const std::bad_alloc &) {
        reportError("allocate: out of memory");
        return kTfLiteError;
    }
}

TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter *interpreter)
{
    if (interpreter == nullptr)
        return kTfLiteError;
    return interpreter->impl->invoke();
}

int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter *interpreter)
{
    return interpreter != nullptr ? interpreter->impl->outputCount() : 0;
}

const TfLiteTensor *TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter *interpreter, int32_t output_index)
{
    return interpreter != nullptr ? interpreter->impl->outputTensor(output_index) : nullptr;
}

TfLiteType TfLiteTensorType(const TfLiteTensor *tensor)
{
    return tensor != nullptr ? tensor->type : kTfLiteNoType;
}

int32_t TfLiteTensorNumDims(const TfLiteTensor *tensor)
{
    return tensor != nullptr ? tensor->rank() : -1;
}

int32_t TfLiteTensorDim(const TfLiteTensor *tensor, int32_t dim_index)
{
    if (tensor == nullptr || dim_index < 0 || dim_index >= tensor->rank())
        return -1;
    return tensor->dim(dim_index);
}

size_t TfLiteTensorByteSize(const TfLiteTensor *tensor)
{
    return tensor != nullptr ? tensor->bytes : 0;
}

void *TfLiteTensorData(const TfLiteTensor *tensor)
{
    return tensor != nullptr ? tensor->data : nullptr;
}

const char *TfLiteTensorName(const TfLiteTensor *tensor)
{
    return tensor != nullptr ? tensor->name.c_str() : nullptr;
}

// Copies a whole tensor in. The size must match exactly: a float32 tensor of shape (2, 3) takes 24
// bytes, no more and no fewer. Constant tensors are refused because their bytes may be the model's
// own.
TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor *tensor, const void *input_data, size_t input_data_size)
{
    if (tensor == nullptr || tensor->isConstant())
        return kTfLiteError;
    if (input_data_size != tensor->bytes) {
        reportError("copy in: " + std::to_string(input_data_size) + " bytes given, the tensor holds " + std::to_string(tensor->bytes));
        return kTfLiteError;
    }
    // Must precede the null checks: an empty tensor may have a null data pointer, and copying
    // nothing into it counts as success.
    if (input_data_size == 0)
        return kTfLiteOk;
    if (tensor->data == nullptr || input_data == nullptr)
        return kTfLiteError;
    std::memcpy(tensor->data, input_data, input_data_size);
    return kTfLiteOk;
}

TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor *output_tensor, void *output_data, size_t output_data_size)
{
    if (output_tensor == nullptr)
        return kTfLiteError;
    if (output_data_size != output_tensor->bytes) {
        reportError("copy out: " + std::to_string(output_data_size) + " bytes asked, the tensor holds "
                    + std::to_string(output_tensor->bytes));
        return kTfLiteError;
    }
    if (output_data_size == 0)
        return kTfLiteOk;
    if (output_tensor->data == nullptr || output_data == nullptr)
        return kTfLiteError;
    std::memcpy(output_data, output_tensor->data, output_data_size);
    return kTfLiteOk;
}

// Resizes a string tensor's own buffer. std::vector::resize keeps the bytes up to the smaller
// size, zero-fills any growth and leaves the tensor untouched if the allocation throws.
TfLiteStatus TfLiteTensorRealloc(size_t num_bytes, TfLiteTensor *tensor)
{
    if (tensor == nullptr || tensor->storage != Storage::Dynamic) {
        reportError("realloc: only string tensors can be resized");
        return kTfLiteError;
    }
    if (num_bytes > kMaxStringTensorBytes)
        return kTfLiteError;
    try {
        tensor->owned.resize(num_bytes);
    } catch (const std::bad_alloc &) {
        return kTfLiteError;
    }
    // resize may move the buffer, so the cached pointer is refreshed each time; an empty buffer is
    // shown as null.
    tensor->data = tensor->owned.empty() ? nullptr : tensor->owned.data();
    tensor->bytes = num_bytes;
    return kTfLiteOk;
}

// Every field starts at zero; a thread count of 0 leaves the interpreter options' count in force.
TfLiteXNNPackDelegateOptions TfLiteXNNPackDelegateOptionsDefault(void)
{
    TfLiteXNNPackDelegateOptions options;
    std::memset(&options, 0, sizeof options);
    return options;
}

// Uses only num_threads from the record, clamped to 0..kMaxThreads, so -4 becomes 0.
TfLiteDelegate *TfLiteXNNPackDelegateCreate(const TfLiteXNNPackDelegateOptions *options)
{
    auto *delegate = new (std::nothrow) TfLiteDelegate();
    if (delegate != nullptr && options != nullptr)
        delegate->threads = std::clamp(options->num_threads, 0, kMaxThreads);
    return delegate;
}

void TfLiteXNNPackDelegateDelete(TfLiteDelegate *delegate)
{
    delete delegate;
}
}

// Callers receive this record by value, so its size and field positions are part of the binary
// interface.
static_assert(sizeof(TfLiteXNNPackDelegateOptions) == 56, "the delegate options record is 56 bytes");
static_assert(offsetof(TfLiteXNNPackDelegateOptions, num_threads) == 0, "the thread count comes first");
