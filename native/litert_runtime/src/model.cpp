/*
 * Turns the bytes of a FlatBuffers model file into a ModelData that shares no memory with those
 * bytes, or into an error text and a null result. Control runs from loadModel, which sees to
 * alignment, into Loader::load, which verifies the structure and then reads tensors, graph inputs
 * and outputs, and operators with their options. A last pass checks that the operators can run in
 * file order. The order of steps matters: index lists are checked against the tensors already
 * read, and the last pass needs everything before it. The first failure ends the load. Beside this
 * stand the name and size lookups for operators and types, and the process-wide destination for
 * error messages.
 */
#include "model.h"

#include "model_generated.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tolvic::litert {

namespace {

// Atomic, so one thread may replace the sink while another reports an error. Null means that
// messages go to stderr.
std::atomic<ErrorSink> g_errorSink{nullptr};

// Names of the format's built-in operators by code, for the error that names an operator the
// runtime does not have.
constexpr const char *kBuiltinNames[] = {
    "ADD",
    "AVERAGE_POOL_2D",
    "CONCATENATION",
    "CONV_2D",
    "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE",
    "DEQUANTIZE",
    "EMBEDDING_LOOKUP",
    "FLOOR",
    "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP",
    "L2_NORMALIZATION",
    "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC",
    "LSH_PROJECTION",
    "LSTM",
    "MAX_POOL_2D",
    "MUL",
    "RELU",
    "RELU_N1_TO_1",
    "RELU6",
    "RESHAPE",
    "RESIZE_BILINEAR",
    "RNN",
    "SOFTMAX",
    "SPACE_TO_DEPTH",
    "SVDF",
    "TANH",
    "CONCAT_EMBEDDINGS",
    "SKIP_GRAM",
    "CALL",
    "CUSTOM",
    "EMBEDDING_LOOKUP_SPARSE",
    "PAD",
    "UNIDIRECTIONAL_SEQUENCE_RNN",
    "GATHER",
    "BATCH_TO_SPACE_ND",
    "SPACE_TO_BATCH_ND",
    "TRANSPOSE",
    "MEAN",
    "SUB",
    "DIV",
    "SQUEEZE",
    "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "STRIDED_SLICE",
    "BIDIRECTIONAL_SEQUENCE_RNN",
    "EXP",
    "TOPK_V2",
    "SPLIT",
    "LOG_SOFTMAX",
    "DELEGATE",
    "BIDIRECTIONAL_SEQUENCE_LSTM",
    "CAST",
    "PRELU",
    "MAXIMUM",
    "ARG_MAX",
    "MINIMUM",
    "LESS",
    "NEG",
    "PADV2",
    "GREATER",
    "GREATER_EQUAL",
    "LESS_EQUAL",
    "SELECT",
    "SLICE",
    "SIN",
    "TRANSPOSE_CONV",
    "SPARSE_TO_DENSE",
    "TILE",
    "EXPAND_DIMS",
    "EQUAL",
    "NOT_EQUAL",
    "LOG",
    "SUM",
    "SQRT",
    "RSQRT",
    "SHAPE",
    "POW",
    "ARG_MIN",
    "FAKE_QUANT",
    "REDUCE_PROD",
    "REDUCE_MAX",
    "PACK",
    "LOGICAL_OR",
    "ONE_HOT",
    "LOGICAL_AND",
    "LOGICAL_NOT",
    "UNPACK",
    "REDUCE_MIN",
    "FLOOR_DIV",
    "REDUCE_ANY",
    "SQUARE",
    "ZEROS_LIKE",
    "FILL",
    "FLOOR_MOD",
    "RANGE",
    "RESIZE_NEAREST_NEIGHBOR",
    "LEAKY_RELU",
    "SQUARED_DIFFERENCE",
    "MIRROR_PAD",
    "ABS",
    "SPLIT_V",
    "UNIQUE",
    "CEIL",
    "REVERSE_V2",
    "ADD_N",
    "GATHER_ND",
    "COS",
    "WHERE",
    "RANK",
    "ELU",
    "REVERSE_SEQUENCE",
    "MATRIX_DIAG",
    "QUANTIZE",
    "MATRIX_SET_DIAG",
    "ROUND",
    "HARD_SWISH",
};

// The code itself is the index into the table, so entries may not be reordered or left out: code 3
// gives "CONV_2D". Negative codes and codes past the end get a text with the number instead.
std::string builtinName(int32_t code)
{
    if (code >= 0 && static_cast<size_t>(code) < std::size(kBuiltinNames))
        return kBuiltinNames[code];
    return "builtin operator " + std::to_string(code);
}

// Ties an operator code in the file to the runtime's kind and to the one type of options table it
// may carry. With NONE here, readOptions rejects the operator if it carries an options table at
// all.
struct Supported {
    fb::BuiltinOperator code;
    OpKind kind;
    fb::BuiltinOptions options;
};

// A model that uses an operator without a row here fails to load. A new row also needs a case in
// opKindName, and one in readOptions if the operator's options affect its result.
constexpr Supported kSupported[] = {
    {fb::BuiltinOperator_ADD, OpKind::Add, fb::BuiltinOptions_AddOptions},
    {fb::BuiltinOperator_AVERAGE_POOL_2D, OpKind::AveragePool2D, fb::BuiltinOptions_Pool2DOptions},
    {fb::BuiltinOperator_CONCATENATION, OpKind::Concatenation, fb::BuiltinOptions_ConcatenationOptions},
    {fb::BuiltinOperator_CONV_2D, OpKind::Conv2D, fb::BuiltinOptions_Conv2DOptions},
    {fb::BuiltinOperator_DEPTHWISE_CONV_2D, OpKind::DepthwiseConv2D, fb::BuiltinOptions_DepthwiseConv2DOptions},
    {fb::BuiltinOperator_DEQUANTIZE, OpKind::Dequantize, fb::BuiltinOptions_DequantizeOptions},
    {fb::BuiltinOperator_LOGISTIC, OpKind::Logistic, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_MAX_POOL_2D, OpKind::MaxPool2D, fb::BuiltinOptions_Pool2DOptions},
    {fb::BuiltinOperator_MUL, OpKind::Mul, fb::BuiltinOptions_MulOptions},
    {fb::BuiltinOperator_RELU, OpKind::Relu, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_RELU_N1_TO_1, OpKind::ReluN1To1, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_RELU6, OpKind::Relu6, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_RESHAPE, OpKind::Reshape, fb::BuiltinOptions_ReshapeOptions},
    {fb::BuiltinOperator_RESIZE_BILINEAR, OpKind::ResizeBilinear, fb::BuiltinOptions_ResizeBilinearOptions},
    {fb::BuiltinOperator_CUSTOM, OpKind::Custom, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_PAD, OpKind::Pad, fb::BuiltinOptions_PadOptions},
    {fb::BuiltinOperator_MEAN, OpKind::Mean, fb::BuiltinOptions_ReducerOptions},
    {fb::BuiltinOperator_SUB, OpKind::Sub, fb::BuiltinOptions_SubOptions},
    {fb::BuiltinOperator_PRELU, OpKind::Prelu, fb::BuiltinOptions_NONE},
    {fb::BuiltinOperator_TRANSPOSE_CONV, OpKind::TransposeConv, fb::BuiltinOptions_TransposeConvOptions},
    {fb::BuiltinOperator_ABS, OpKind::Abs, fb::BuiltinOptions_AbsOptions},
    {fb::BuiltinOperator_HARD_SWISH, OpKind::HardSwish, fb::BuiltinOptions_HardSwishOptions},
};

// Returns false and leaves `out` untouched for element types the runtime does not take, which
// makes readTensors reject the model.
bool mapType(fb::TensorType type, TfLiteType &out)
{
    switch (type) {
    case fb::TensorType_FLOAT32:
        out = kTfLiteFloat32;
        return true;
    case fb::TensorType_FLOAT16:
        out = kTfLiteFloat16;
        return true;
    case fb::TensorType_INT32:
        out = kTfLiteInt32;
        return true;
    case fb::TensorType_UINT8:
        out = kTfLiteUInt8;
        return true;
    case fb::TensorType_INT64:
        out = kTfLiteInt64;
        return true;
    case fb::TensorType_STRING:
        out = kTfLiteString;
        return true;
    case fb::TensorType_BOOL:
        out = kTfLiteBool;
        return true;
    case fb::TensorType_INT16:
        out = kTfLiteInt16;
        return true;
    case fb::TensorType_INT8:
        out = kTfLiteInt8;
        return true;
    case fb::TensorType_FLOAT64:
        out = kTfLiteFloat64;
        return true;
    default:
        return false;
    }
}

// Holds the state of one load. The model is filled in place step by step and is handed out only
// when every step has succeeded, so a caller cannot get a half-read one.
class Loader {
public:
    Loader(std::string &error)
        : m_error(error)
    {
    }

    std::shared_ptr<const ModelData> load(const uint8_t *data, size_t size);

private:
    // Returns false so that a check can end with `return fail(...)`. In load, which returns a
    // pointer, the comma expression drops that false and yields null.
    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }
    bool readTensors(const fb::Model &model, const fb::SubGraph &graph);
    bool readIndexList(const flatbuffers::Vector<int32_t> *list, const char *what, std::vector<int> &out, bool allowOmitted);
    bool readOperators(const fb::Model &model, const fb::SubGraph &graph);
    bool readOptions(const fb::Operator &op, const Supported &supported, OpDesc &desc, const std::string &name);
    bool checkDataFlow();

    // The caller's string, which must outlive the loader. It is written on failure only, so a
    // successful load leaves its old content in place.
    std::string &m_error;
    std::shared_ptr<ModelData> m_model;
};

// The format knows further activations, such as tanh. They are refused here instead of being
// dropped, which would change the results. The FlatBuffers verifier does not check enum values, so
// the default case also catches numbers that mean nothing.
bool validActivation(fb::ActivationFunctionType act, Activation &out)
{
    switch (act) {
    case fb::ActivationFunctionType_NONE:
        out = Activation::None;
        return true;
    case fb::ActivationFunctionType_RELU:
        out = Activation::Relu;
        return true;
    case fb::ActivationFunctionType_RELU_N1_TO_1:
        out = Activation::ReluN1To1;
        return true;
    case fb::ActivationFunctionType_RELU6:
        out = Activation::Relu6;
        return true;
    default:
        return false;
    }
}

// As with activations, the value comes straight from the file and may be outside the enum.
bool validPadding(fb::Padding padding, Padding &out)
{
    switch (padding) {
    case fb::Padding_SAME:
        out = Padding::Same;
        return true;
    case fb::Padding_VALID:
        out = Padding::Valid;
        return true;
    default:
        return false;
    }
}

// Window sizes, strides and dilations are small in every real model; the bound keeps the shape
// arithmetic far from overflow.
constexpr int kMaxWindowParam = 1 << 12;

// Both ends are allowed: 1 and 4096 pass, 0 and 4097 do not.
bool inWindowRange(int value)
{
    return value >= 1 && value <= kMaxWindowParam;
}

std::shared_ptr<const ModelData> Loader::load(const uint8_t *data, size_t size)
{
    // The identifier occupies bytes 4 to 7, behind the 4-byte root offset, so anything shorter
    // than 8 bytes could not even be asked for it.
    if (data == nullptr || size < 8)
        return fail("model: the file is too short"), nullptr;
    // FlatBuffers addresses its content with 32-bit offsets, which bounds the buffer size. This
    // must be settled before the verifier is built on the buffer.
    if (size >= static_cast<size_t>(FLATBUFFERS_MAX_BUFFER_SIZE))
        return fail("model: the file is too large"), nullptr;
    // Reads only fixed bytes, so it can come before verification, and it tells a file of another
    // format apart from a damaged model.
    if (!flatbuffers::BufferHasIdentifier(data, fb::ModelIdentifier()))
        return fail("model: not a model file (identifier missing)"), nullptr;
    // The limits are a nesting depth of 64 and a million tables, so a file that nests deeply or
    // refers to the same tables over and over ends in an error instead of a very long check.
    flatbuffers::Verifier verifier(data, size, 64, 1000000);
    // Every accessor used after this point relies on it: offsets, strings and vectors are known to
    // lie inside the buffer. It says nothing about meaning, so indices, shapes and enum values
    // still need the checks further down.
    if (!fb::VerifyModelBuffer(verifier))
        return fail("model: the file is damaged (structure check failed)"), nullptr;
    const fb::Model *model = fb::GetModel(data);
    if (model->subgraphs() == nullptr || model->subgraphs()->size() == 0)
        return fail("model: no subgraph"), nullptr;
    if (model->subgraphs()->size() != 1)
        return fail("model: models with more than one subgraph are not supported"), nullptr;
    const fb::SubGraph *graph = model->subgraphs()->Get(0);
    m_model = std::make_shared<ModelData>();
    // Must come first, because readIndexList compares indices with the number of tensors read
    // here.
    if (!readTensors(*model, *graph))
        return nullptr;
    if (!readIndexList(graph->inputs(), "graph input", m_model->inputs, false)
        || !readIndexList(graph->outputs(), "graph output", m_model->outputs, false))
        return nullptr;
    // The data flow check indexes by tensor without range checks of its own, so it may run only
    // after all index lists have passed.
    if (!readOperators(*model, *graph) || !checkDataFlow())
        return nullptr;
    return m_model;
}

// Works in two passes: the first checks each tensor and adds up the sizes of the constants, the
// second copies them. The pointers handed out in the second pass need a block that no longer
// grows, hence the total first.
bool Loader::readTensors(const fb::Model &model, const fb::SubGraph &graph)
{
    const auto *tensors = graph.tensors();
    if (tensors == nullptr || tensors->size() == 0)
        return fail("model: no tensors");
    if (tensors->size() > kMaxTensors)
        return fail("model: too many tensors");
    const auto *buffers = model.buffers();
    // First pass: sizes of all constants, to copy them into one aligned block.
    size_t constantBytes = 0;
    // Start of each constant within the block. Entries of tensors without data stay 0 and are not
    // used.
    std::vector<size_t> offsets(tensors->size(), 0);
    m_model->tensors.resize(tensors->size());
    for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
        const fb::Tensor *t = tensors->Get(i);
        TensorDesc &desc = m_model->tensors[i];
        const std::string where = "tensor " + std::to_string(i);
        if (!mapType(t->type(), desc.type))
            return fail(where + ": unsupported element type " + std::to_string(static_cast<int>(t->type())));
        if (t->sparsity() != nullptr)
            return fail(where + ": sparse tensors are not supported");
        if (t->is_variable())
            return fail(where + ": variable tensors are not supported");
        if (t->name() != nullptr)
            desc.name.assign(t->name()->c_str(), t->name()->size());
        // A tensor without a shape is a scalar and counts one element.
        int64_t elements = 1;
        if (t->shape() != nullptr) {
            if (t->shape()->size() > static_cast<flatbuffers::uoffset_t>(kMaxDims))
                return fail(where + ": more than " + std::to_string(kMaxDims) + " dimensions");
            for (int32_t d : *t->shape()) {
                if (d < 0)
                    return fail(where + ": negative dimension");
                // The limit is tested after each factor, so the product is never above it when the
                // next dimension, itself below 2^31, is multiplied in. A dimension of 0 is
                // accepted and makes the count 0.
                elements *= d;
                if (elements > kMaxTensorElements)
                    return fail(where + ": too many elements");
                desc.shape.push_back(d);
            }
        }
        const uint32_t bufferIndex = t->buffer();
        // Buffer 0 is the format's empty buffer, used by tensors that have no constant value:
        // graph inputs and results of operators.
        if (bufferIndex == 0)
            continue;
        if (buffers == nullptr || bufferIndex >= buffers->size())
            return fail(where + ": buffer index " + std::to_string(bufferIndex) + " out of range");
        const fb::Buffer *buffer = buffers->Get(bufferIndex);
        if (buffer->offset() != 0 || buffer->size() != 0)
            return fail(where + ": data outside the model's structure is not supported");
        // An empty buffer counts as no constant at all. checkDataFlow then requires the tensor to
        // be a graph input or an operator's output before it is read.
        if (buffer->data() == nullptr || buffer->data()->size() == 0)
            continue;
        // Has to come before the size comparison: elementSize gives 1 for strings, while the
        // length of string data does not follow from the shape.
        if (desc.type == kTfLiteString)
            return fail(where + ": constant string tensors are not supported");
        // A float32 constant of shape [3, 5] must hold exactly 15 * 4 = 60 bytes. Since the sizes
        // agree here, code that walks the constant by its shape stays inside it.
        const size_t expected = static_cast<size_t>(elements) * elementSize(desc.type);
        if (buffer->data()->size() != expected)
            return fail(where + ": constant holds " + std::to_string(buffer->data()->size()) + " bytes, its shape needs "
                        + std::to_string(expected));
        offsets[i] = constantBytes;
        // Rounds up to a multiple of 64 so that the next constant starts aligned. Constants of 60
        // and 100 bytes get offsets 0 and 64, and the total becomes 64 + 128 = 192.
        constantBytes += (expected + 63) & ~size_t{63};
    }
    // The vector does not promise 64-byte alignment, so 64 spare bytes leave room to move the
    // start up by as much as 63.
    m_model->constants.resize(constantBytes + 64);
    uint8_t *base = m_model->constants.data();
    // If the address is 16 past a boundary, the start moves by 48. The outer remainder turns 64
    // into 0 for an address that is already aligned.
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    // Skips the same tensors as the first pass, so each remaining one has a checked buffer index
    // and a valid offset. Tensors that share a buffer each get their own copy.
    for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
        const fb::Tensor *t = tensors->Get(i);
        if (t->buffer() == 0)
            continue;
        const auto *bytes = buffers->Get(t->buffer())->data();
        if (bytes == nullptr || bytes->size() == 0)
            continue;
        TensorDesc &desc = m_model->tensors[i];
        // Points into m_model->constants, so that vector may not be resized from here on.
        desc.data = base + offsets[i];
        desc.size = bytes->size();
        std::memcpy(base + offsets[i], bytes->data(), bytes->size());
    }
    return true;
}

// Replaces `out` with the checked indices. A list absent from the file counts as empty, and a
// failure may leave `out` partly filled.
bool Loader::readIndexList(const flatbuffers::Vector<int32_t> *list, const char *what, std::vector<int> &out, bool allowOmitted)
{
    out.clear();
    if (list == nullptr)
        return true;
    // The arity limit is for operators only. Graph lists are recognised by the text in `what`, so
    // rewording those arguments in load would put them under the limit.
    if (list->size() > kMaxOperatorArity && std::strcmp(what, "graph input") != 0 && std::strcmp(what, "graph output") != 0)
        return fail(std::string("model: too many entries in a list of ") + what + "s");
    const int count = static_cast<int>(m_model->tensors.size());
    for (int32_t index : *list) {
        // An omitted optional input keeps its place as -1, because kernels find their inputs by
        // position: [4, -1, 7] still has 7 as the third input.
        if (index == -1 && allowOmitted) {
            out.push_back(-1);
            continue;
        }
        if (index < 0 || index >= count)
            return fail(std::string("model: ") + what + " index " + std::to_string(index) + " out of range");
        out.push_back(index);
    }
    return true;
}

// A graph without operators is accepted here. It passes the data flow check only if each graph
// output is itself a graph input or a constant.
bool Loader::readOperators(const fb::Model &model, const fb::SubGraph &graph)
{
    const auto *ops = graph.operators();
    if (ops == nullptr)
        return true;
    if (ops->size() > kMaxOperators)
        return fail("model: too many operators");
    const auto *codes = model.operator_codes();
    m_model->ops.resize(ops->size());
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
        const fb::Operator *op = ops->Get(i);
        OpDesc &desc = m_model->ops[i];
        const std::string where = "operator " + std::to_string(i);
        // Operators do not carry their code themselves but an index into a table shared by the
        // whole model.
        if (codes == nullptr || op->opcode_index() >= codes->size())
            return fail(where + ": operator code index " + std::to_string(op->opcode_index()) + " out of range");
        // A field absent from the file reads as 0, so the larger of the two is the real code: 0 in
        // the new field and 3 in the old one give 3, CONV_2D.
        const fb::OperatorCode *code = codes->Get(op->opcode_index());
        // Older files carry the code in the one-byte field only; newer ones in both.
        const int32_t builtin = std::max<int32_t>(code->builtin_code(), code->deprecated_builtin_code());
        const Supported *supported = nullptr;
        // Each code appears once in the table, so running on after a match does not change the
        // result.
        for (const Supported &s : kSupported) {
            if (s.code == builtin)
                supported = &s;
        }
        if (supported == nullptr)
            return fail(where + ": operator " + builtinName(builtin) + " is not supported");
        desc.kind = supported->kind;
        desc.version = code->version();
        // Left empty for custom operators, so that the messages below fall back to the name given
        // in the model.
        const std::string name = desc.kind == OpKind::Custom ? "" : builtinName(builtin);
        if (desc.kind == OpKind::Custom) {
            if (code->custom_code() == nullptr || code->custom_code()->size() == 0)
                return fail(where + ": custom operator without a name");
            desc.customName.assign(code->custom_code()->c_str(), code->custom_code()->size());
            if (op->custom_options() != nullptr)
                desc.customOptions.assign(op->custom_options()->begin(), op->custom_options()->end());
        }
        // readIndexList has already stored its message, which does not say which operator is
        // meant. The new text is built from it before the assignment, giving for example "operator
        // 3: model: operator input index 99 out of range".
        if (!readIndexList(op->inputs(), "operator input", desc.inputs, true)
            || !readIndexList(op->outputs(), "operator output", desc.outputs, false))
            return fail(where + ": " + m_error);
        // No second fail here, since readOptions gets the operator's number and name and puts them
        // into its own messages.
        if (!readOptions(*op, *supported, desc, where + " (" + (name.empty() ? desc.customName : name) + ")"))
            return false;
    }
    return true;
}

// Overwrites the defaults in desc.options with what the file says. If the operator has no options
// table, the accessors return null and the defaults stand.
bool Loader::readOptions(const fb::Operator &op, const Supported &supported, OpDesc &desc, const std::string &where)
{
    const fb::BuiltinOptions type = op.builtin_options_type();
    // A table of another type would make the typed accessor below return null, and the operator
    // would silently run with defaults. No table at all is allowed for every kind.
    if (type != fb::BuiltinOptions_NONE && type != supported.options)
        return fail(where + ": options of the wrong kind");
    OpOptions &o = desc.options;
    // Stores the value on success and the error on failure, so callers only have to pass the false
    // on.
    auto activation = [&](fb::ActivationFunctionType act) {
        if (!validActivation(act, o.activation))
            return fail(where + ": fused activation " + std::to_string(static_cast<int>(act)) + " is not supported");
        return true;
    };
    auto padding = [&](fb::Padding p) {
        if (!validPadding(p, o.padding))
            return fail(where + ": unknown padding");
        return true;
    };
    switch (desc.kind) {
    case OpKind::Conv2D:
        if (const auto *c = op.builtin_options_as_Conv2DOptions()) {
            o.strideW = c->stride_w();
            o.strideH = c->stride_h();
            o.dilationW = c->dilation_w_factor();
            o.dilationH = c->dilation_h_factor();
            if (!padding(c->padding()) || !activation(c->fused_activation_function()))
                return false;
        }
        break;
    case OpKind::DepthwiseConv2D:
        if (const auto *c = op.builtin_options_as_DepthwiseConv2DOptions()) {
            o.strideW = c->stride_w();
            o.strideH = c->stride_h();
            o.dilationW = c->dilation_w_factor();
            o.dilationH = c->dilation_h_factor();
            o.depthMultiplier = c->depth_multiplier();
            if (!padding(c->padding()) || !activation(c->fused_activation_function()))
                return false;
        }
        break;
    case OpKind::AveragePool2D:
    case OpKind::MaxPool2D:
        if (const auto *c = op.builtin_options_as_Pool2DOptions()) {
            o.strideW = c->stride_w();
            o.strideH = c->stride_h();
            o.filterW = c->filter_width();
            o.filterH = c->filter_height();
            if (!padding(c->padding()) || !activation(c->fused_activation_function()))
                return false;
        }
        break;
    case OpKind::TransposeConv:
        // This options table has no dilation, so the dilation fields keep their defaults.
        if (const auto *c = op.builtin_options_as_TransposeConvOptions()) {
            o.strideW = c->stride_w();
            o.strideH = c->stride_h();
            if (!padding(c->padding()) || !activation(c->fused_activation_function()))
                return false;
        }
        break;
    case OpKind::Concatenation:
        if (const auto *c = op.builtin_options_as_ConcatenationOptions()) {
            o.axis = c->axis();
            if (!activation(c->fused_activation_function()))
                return false;
        }
        break;
    case OpKind::Add:
        // `c` is tested first because the operator may come without options; the activation then
        // stays at its default.
        if (const auto *c = op.builtin_options_as_AddOptions(); c && !activation(c->fused_activation_function()))
            return false;
        break;
    case OpKind::Sub:
        if (const auto *c = op.builtin_options_as_SubOptions(); c && !activation(c->fused_activation_function()))
            return false;
        break;
    case OpKind::Mul:
        if (const auto *c = op.builtin_options_as_MulOptions(); c && !activation(c->fused_activation_function()))
            return false;
        break;
    case OpKind::ResizeBilinear:
        if (const auto *c = op.builtin_options_as_ResizeBilinearOptions()) {
            o.alignCorners = c->align_corners();
            o.halfPixelCenters = c->half_pixel_centers();
        }
        break;
    case OpKind::Reshape:
        // hasNewShape tells a missing target shape from an empty one, which is a valid target with
        // no dimensions. The entries are kept as stored, so a -1 placeholder passes through.
        if (const auto *c = op.builtin_options_as_ReshapeOptions(); c && c->new_shape() != nullptr) {
            if (c->new_shape()->size() > static_cast<flatbuffers::uoffset_t>(kMaxDims))
                return fail(where + ": target shape has too many dimensions");
            o.hasNewShape = true;
            o.newShape.assign(c->new_shape()->begin(), c->new_shape()->end());
        }
        break;
    case OpKind::Mean:
        if (const auto *c = op.builtin_options_as_ReducerOptions())
            o.keepDims = c->keep_dims();
        break;
    // The other kinds take nothing from their options, though the type of the table has been
    // checked above.
    default:
        break;
    }
    // Runs for every kind, also for those that set none of these fields, so the defaults in
    // OpOptions must themselves lie within the range.
    if (!inWindowRange(o.strideW) || !inWindowRange(o.strideH) || !inWindowRange(o.dilationW) || !inWindowRange(o.dilationH)
        || !inWindowRange(o.filterW) || !inWindowRange(o.filterH) || !inWindowRange(o.depthMultiplier))
        return fail(where + ": stride, dilation, window or multiplier out of range");
    return true;
}

// Every tensor is computed by at most one operator, never overwrites a constant or a graph input,
// and is computed before an operator reads it: operators run in file order.
bool Loader::checkDataFlow()
{
    const size_t count = m_model->tensors.size();
    // ready[i] says whether tensor i has a value at the current point in file order. It starts out
    // true for constants only.
    std::vector<char> ready(count, 0);
    for (size_t i = 0; i < count; ++i)
        ready[i] = m_model->tensors[i].data != nullptr;
    for (int input : m_model->inputs) {
        // Looks at the data and not at `ready`, so a tensor listed twice as a graph input is
        // accepted.
        if (m_model->tensors[input].data != nullptr)
            return fail("model: graph input " + std::to_string(input) + " is a constant");
        ready[input] = 1;
    }
    for (size_t i = 0; i < m_model->ops.size(); ++i) {
        const OpDesc &op = m_model->ops[i];
        const std::string where =
            "operator " + std::to_string(i) + " (" + (op.kind == OpKind::Custom ? op.customName : opKindName(op.kind)) + ")";
        for (int input : op.inputs) {
            // Omitted inputs are -1 and must be skipped before `ready` is indexed.
            if (input >= 0 && !ready[input])
                return fail(where + ": reads tensor " + std::to_string(input) + " before it is computed");
        }
        if (op.outputs.empty())
            return fail(where + ": no output");
        // Outputs are marked only after all inputs of the operator were checked, so an operator
        // that reads its own output fails. If operator 0 writes tensor 2 and operator 1 reads it,
        // the model passes; in the reverse order the read is reported. A tensor listed twice among
        // the outputs fails at its second entry.
        for (int output : op.outputs) {
            if (ready[output])
                return fail(where + ": writes tensor " + std::to_string(output)
                            + ", which is a constant, a graph input or already computed");
            ready[output] = 1;
        }
    }
    // A graph output that is directly a constant or a graph input passes too, as both are marked
    // ready.
    for (int output : m_model->outputs) {
        if (!ready[output])
            return fail("model: graph output " + std::to_string(output) + " is never computed");
    }
    return true;
}

} // namespace

// The switch has no default, so compilers that warn about unhandled enum values point out a kind
// added without a name. The "?" is left for values outside the enum.
const char *opKindName(OpKind kind)
{
    switch (kind) {
    case OpKind::Add:
        return "ADD";
    case OpKind::AveragePool2D:
        return "AVERAGE_POOL_2D";
    case OpKind::Concatenation:
        return "CONCATENATION";
    case OpKind::Conv2D:
        return "CONV_2D";
    case OpKind::DepthwiseConv2D:
        return "DEPTHWISE_CONV_2D";
    case OpKind::Dequantize:
        return "DEQUANTIZE";
    case OpKind::Logistic:
        return "LOGISTIC";
    case OpKind::MaxPool2D:
        return "MAX_POOL_2D";
    case OpKind::Mul:
        return "MUL";
    case OpKind::Relu:
        return "RELU";
    case OpKind::ReluN1To1:
        return "RELU_N1_TO_1";
    case OpKind::Relu6:
        return "RELU6";
    case OpKind::Reshape:
        return "RESHAPE";
    case OpKind::ResizeBilinear:
        return "RESIZE_BILINEAR";
    case OpKind::Custom:
        return "CUSTOM";
    case OpKind::Pad:
        return "PAD";
    case OpKind::Mean:
        return "MEAN";
    case OpKind::Sub:
        return "SUB";
    case OpKind::Prelu:
        return "PRELU";
    case OpKind::TransposeConv:
        return "TRANSPOSE_CONV";
    case OpKind::Abs:
        return "ABS";
    case OpKind::HardSwish:
        return "HARD_SWISH";
    }
    return "?";
}

// Bytes per element. Strings count as 1, so their size has to be taken in bytes and not from the
// shape, and an unknown type gives 0. Each type that mapType lets through has a nonzero size here.
size_t elementSize(TfLiteType type)
{
    switch (type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
        return 4;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool:
    case kTfLiteString:
        return 1;
    case kTfLiteInt64:
    case kTfLiteFloat64:
    case kTfLiteComplex64:
        return 8;
    case kTfLiteInt16:
    case kTfLiteFloat16:
        return 2;
    default:
        return 0;
    }
}

// For messages only: types without a case, complex64 among them, read "unknown".
const char *typeName(TfLiteType type)
{
    switch (type) {
    case kTfLiteFloat32:
        return "float32";
    case kTfLiteInt32:
        return "int32";
    case kTfLiteUInt8:
        return "uint8";
    case kTfLiteInt64:
        return "int64";
    case kTfLiteString:
        return "string";
    case kTfLiteBool:
        return "bool";
    case kTfLiteInt16:
        return "int16";
    case kTfLiteInt8:
        return "int8";
    case kTfLiteFloat16:
        return "float16";
    case kTfLiteFloat64:
        return "float64";
    default:
        return "unknown";
    }
}

// Returns null on failure with the reason in `error`. The input bytes are needed only during the
// call, since the names, constants and options are copied into the model.
std::shared_ptr<const ModelData> loadModel(const uint8_t *data, size_t size, std::string &error)
{
    Loader loader(error);
    // The format aligns its fields relative to the start of the file: read a file that does not
    // start on a 16-byte boundary from an aligned copy.
    if (data != nullptr && reinterpret_cast<uintptr_t>(data) % 16 != 0) {
        // This copy dies on return, which works only because the loader leaves no pointers into
        // the file in the model. Null data skips the copy and gets its error from load.
        const std::vector<uint8_t> aligned(data, data + size);
        return loader.load(aligned.data(), aligned.size());
    }
    return loader.load(data, size);
}

// Applies to the whole process, not to one model or interpreter. Passing null brings back the
// output to stderr.
void setErrorSink(ErrorSink sink)
{
    g_errorSink.store(sink);
}

void reportError(const std::string &message)
{
    // Loads the sink once and calls that same value, so a sink reset to null in between cannot
    // lead to a call through null. The text belongs to the caller of reportError, so a sink that
    // wants to keep it has to copy it.
    if (ErrorSink sink = g_errorSink.load()) {
        sink(message.c_str());
        return;
    }
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
}

} // namespace tolvic::litert
