/* The C interface of the on-device inference library: models, interpreter options, interpreters,
 * tensors, the accelerated delegate and the registration record of custom operations.
 *
 * All handles are opaque. A status is 0 on success. Counts, indices, dimensions and type codes are
 * signed 32-bit; byte counts are size_t. Names and paths are NUL-terminated UTF-8. */
#ifndef TOLVIC_TENSORFLOWLITE_C_H
#define TOLVIC_TENSORFLOWLITE_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TFL_CAPI_EXPORT __declspec(dllexport)
#else
#define TFL_CAPI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TfLiteModel TfLiteModel;
typedef struct TfLiteInterpreterOptions TfLiteInterpreterOptions;
typedef struct TfLiteInterpreter TfLiteInterpreter;
typedef struct TfLiteTensor TfLiteTensor;
typedef struct TfLiteDelegate TfLiteDelegate;

typedef int32_t TfLiteStatus;
enum {
    kTfLiteOk = 0,
    kTfLiteError = 1,
};

/* Element type codes. */
typedef int32_t TfLiteType;
enum {
    kTfLiteNoType = 0,
    kTfLiteFloat32 = 1,
    kTfLiteInt32 = 2,
    kTfLiteUInt8 = 3,
    kTfLiteInt64 = 4,
    kTfLiteString = 5,
    kTfLiteBool = 6,
    kTfLiteInt16 = 7,
    kTfLiteComplex64 = 8,
    kTfLiteInt8 = 9,
    kTfLiteFloat16 = 10,
    kTfLiteFloat64 = 11,
};

/* Options of the accelerated delegate: 56 bytes, the thread count first (0 or 1: the calling
 * thread only). The remaining bytes are reserved and zero by default. */
typedef struct TfLiteXNNPackDelegateOptions {
    int32_t num_threads;
    uint32_t flags;
    uint8_t reserved[48];
} TfLiteXNNPackDelegateOptions;

/* Custom operations.
 *
 * The interpreter describes each input and output of a custom node by a TfLiteOpTensor. During
 * `prepare`, inputs carry their type and shape and, for constant inputs only, their data; outputs
 * carry the type and shape that the model file states, and `prepare` sets the shape the node will
 * produce. During `invoke`, every input and output has its data. */
#define TFLITE_OP_MAX_DIMS 6

typedef struct TfLiteOpTensor {
    TfLiteType type;
    int32_t num_dims;
    int32_t dims[TFLITE_OP_MAX_DIMS];
    void *data;
    size_t bytes;
} TfLiteOpTensor;

typedef struct TfLiteOpNode {
    int32_t num_inputs;
    const TfLiteOpTensor *inputs;
    int32_t num_outputs;
    TfLiteOpTensor *outputs;
    /* What `init` returned for this node, or null. */
    void *user_data;
} TfLiteOpNode;

typedef struct TfLiteRegistration {
    /* Called once per node with the node's custom options bytes; may be null. */
    void *(*init)(const void *options, size_t options_size);
    /* Releases what `init` returned; may be null. */
    void (*free)(void *user_data);
    /* Checks the inputs and sets the outputs' shapes. */
    TfLiteStatus (*prepare)(TfLiteOpNode *node);
    TfLiteStatus (*invoke)(TfLiteOpNode *node);
} TfLiteRegistration;

/* Models. The model copies the bytes; the caller may release them once this returns. */
TFL_CAPI_EXPORT TfLiteModel *TfLiteModelCreate(const void *model_data, size_t model_size);
TFL_CAPI_EXPORT TfLiteModel *TfLiteModelCreateFromFile(const char *model_path);
TFL_CAPI_EXPORT void TfLiteModelDelete(TfLiteModel *model);

/* Interpreter options. */
TFL_CAPI_EXPORT TfLiteInterpreterOptions *TfLiteInterpreterOptionsCreate(void);
TFL_CAPI_EXPORT void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions *options, int32_t num_threads);
TFL_CAPI_EXPORT void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions *options, TfLiteDelegate *delegate);
TFL_CAPI_EXPORT void TfLiteInterpreterOptionsAddCustomOp(TfLiteInterpreterOptions *options, const char *name,
                                                         const TfLiteRegistration *registration, int32_t min_version, int32_t max_version);

/* Interpreters. The interpreter keeps what it needs of the model and the options; both may be
 * deleted once it exists. A delegate must outlive every interpreter built with it. */
TFL_CAPI_EXPORT TfLiteInterpreter *TfLiteInterpreterCreate(const TfLiteModel *model, const TfLiteInterpreterOptions *optional_options);
TFL_CAPI_EXPORT void TfLiteInterpreterDelete(TfLiteInterpreter *interpreter);
TFL_CAPI_EXPORT int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter *interpreter);
TFL_CAPI_EXPORT TfLiteTensor *TfLiteInterpreterGetInputTensor(const TfLiteInterpreter *interpreter, int32_t input_index);
TFL_CAPI_EXPORT TfLiteStatus TfLiteInterpreterResizeInputTensor(TfLiteInterpreter *interpreter, int32_t input_index,
                                                                const int32_t *input_dims, int32_t input_dims_size);
TFL_CAPI_EXPORT TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter *interpreter);
TFL_CAPI_EXPORT TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter *interpreter);
TFL_CAPI_EXPORT int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter *interpreter);
TFL_CAPI_EXPORT const TfLiteTensor *TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter *interpreter, int32_t output_index);

/* Tensors. */
TFL_CAPI_EXPORT TfLiteType TfLiteTensorType(const TfLiteTensor *tensor);
TFL_CAPI_EXPORT int32_t TfLiteTensorNumDims(const TfLiteTensor *tensor);
TFL_CAPI_EXPORT int32_t TfLiteTensorDim(const TfLiteTensor *tensor, int32_t dim_index);
TFL_CAPI_EXPORT size_t TfLiteTensorByteSize(const TfLiteTensor *tensor);
TFL_CAPI_EXPORT void *TfLiteTensorData(const TfLiteTensor *tensor);
TFL_CAPI_EXPORT const char *TfLiteTensorName(const TfLiteTensor *tensor);
TFL_CAPI_EXPORT TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor *tensor, const void *input_data, size_t input_data_size);
TFL_CAPI_EXPORT TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor *output_tensor, void *output_data, size_t output_data_size);
/* Resizes the memory of a string tensor to num_bytes bytes (other tensors: error). */
TFL_CAPI_EXPORT TfLiteStatus TfLiteTensorRealloc(size_t num_bytes, TfLiteTensor *tensor);

/* The accelerated delegate. */
TFL_CAPI_EXPORT TfLiteXNNPackDelegateOptions TfLiteXNNPackDelegateOptionsDefault(void);
TFL_CAPI_EXPORT TfLiteDelegate *TfLiteXNNPackDelegateCreate(const TfLiteXNNPackDelegateOptions *options);
TFL_CAPI_EXPORT void TfLiteXNNPackDelegateDelete(TfLiteDelegate *delegate);

#ifdef __cplusplus
}
#endif

#endif
