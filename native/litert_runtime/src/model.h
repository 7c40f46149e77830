#pragma once

#include "tensorflowlite_c.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvic::litert {

// The deepest tensor the loader accepts; the models use at most four dimensions.
inline constexpr int kMaxDims = TFLITE_OP_MAX_DIMS;
// Limits on what a model may ask for, so that a hostile file cannot make the runtime allocate
// without bound: elements per tensor, tensors, operators and inputs/outputs per operator.
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 28;
inline constexpr size_t kMaxTensors = 1u << 16;
inline constexpr size_t kMaxOperators = 1u << 16;
inline constexpr size_t kMaxOperatorArity = 64;

enum class OpKind {
    Add,
    AveragePool2D,
    Concatenation,
    Conv2D,
    DepthwiseConv2D,
    Dequantize,
    Logistic,
    MaxPool2D,
    Mul,
    Relu,
    ReluN1To1,
    Relu6,
    Reshape,
    ResizeBilinear,
    Custom,
    Pad,
    Mean,
    Sub,
    Prelu,
    TransposeConv,
    Abs,
    HardSwish,
};

const char *opKindName(OpKind kind);

enum class Padding { Same, Valid };
enum class Activation { None, Relu, ReluN1To1, Relu6 };

struct OpOptions {
    Padding padding = Padding::Same;
    int strideW = 1;
    int strideH = 1;
    int dilationW = 1;
    int dilationH = 1;
    int filterW = 1;
    int filterH = 1;
    int depthMultiplier = 1;
    Activation activation = Activation::None;
    int axis = 0;
    bool alignCorners = false;
    bool halfPixelCenters = false;
    bool keepDims = false;
    bool hasNewShape = false;
    std::vector<int32_t> newShape;
};

struct TensorDesc {
    TfLiteType type = kTfLiteNoType;
    std::vector<int32_t> shape;
    std::string name;
    // Constant contents inside the model's bytes, or null for a tensor computed at run time.
    const uint8_t *data = nullptr;
    size_t size = 0;
};

struct OpDesc {
    OpKind kind = OpKind::Add;
    std::string customName;
    int version = 1;
    std::vector<int> inputs; // -1 marks an omitted optional input
    std::vector<int> outputs;
    OpOptions options;
    std::vector<uint8_t> customOptions;
};

// A checked model: every index, shape and constant size was verified when it was loaded, so
// interpreters built from it use it without further checks of the file.
struct ModelData {
    // Constant tensor contents, copied out of the file into 64-byte aligned slots.
    std::vector<uint8_t> constants;
    std::vector<TensorDesc> tensors;
    std::vector<OpDesc> ops;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

size_t elementSize(TfLiteType type);
const char *typeName(TfLiteType type);

// Parses and checks a model file. On failure returns null and sets `error` to a text that names
// what is wrong (the operator that is not supported, the index out of range, ...).
std::shared_ptr<const ModelData> loadModel(const uint8_t *data, size_t size, std::string &error);

// Error messages of the library go through one sink (standard error by default).
using ErrorSink = void (*)(const char *message);
void setErrorSink(ErrorSink sink);
void reportError(const std::string &message);

} // namespace tolvic::litert
