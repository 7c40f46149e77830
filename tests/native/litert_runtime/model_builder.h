/*
 * Collects tensors, constants, operators and graph inputs and outputs in an object tree, and
 * finish() packs that tree into model bytes. The methods that add a tensor return its index, and
 * operators and the input and output lists refer to tensors by it. The builder checks nothing, so
 * tests can produce broken files, either through its arguments or by editing the tree through
 * model() and graph() before packing. smallModel() uses it to build a sound graph with several
 * operators that the tests share.
 */
#pragma once

// Builds small model files in memory with the flatbuffers builder, for tests, the fuzz seed
// corpus and hostile-input cases.

#include "model_generated.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvic::litert::test {

class ModelBuilder {
public:
    ModelBuilder()
    {
        m_model.version = 3;
        // A tensor's buffer field defaults to 0, so tensors without constant data refer to this
        // entry. The first real constant gets buffer 1.
        m_model.buffers.push_back(std::make_unique<fb::BufferT>()); // buffer 0: empty by convention
        m_model.subgraphs.push_back(std::make_unique<fb::SubGraphT>());
    }

    // A tensor computed at run time (or a graph input).
    int tensor(std::vector<int32_t> shape, fb::TensorType type = fb::TensorType_FLOAT32, std::string name = {})
    {
        auto t = std::make_unique<fb::TensorT>();
        t->shape = std::move(shape);
        t->type = type;
        // The size is read before the tensor is added, so a default name carries the tensor's own
        // index: the first one is "t0".
        t->name = name.empty() ? "t" + std::to_string(graph().tensors.size()) : std::move(name);
        graph().tensors.push_back(std::move(t));
        return static_cast<int>(graph().tensors.size() - 1);
    }

    // Copies the bytes into a new buffer and ties it to the tensor just appended. The size is not
    // compared with the shape, which lets a test store three floats for a 2x2 tensor.
    int constant(std::vector<int32_t> shape, const void *bytes, size_t size, fb::TensorType type)
    {
        const int index = tensor(std::move(shape), type);
        auto buffer = std::make_unique<fb::BufferT>();
        buffer->data.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + size);
        m_model.buffers.push_back(std::move(buffer));
        graph().tensors.back()->buffer = static_cast<uint32_t>(m_model.buffers.size() - 1);
        return index;
    }

    int floats(std::vector<int32_t> shape, const std::vector<float> &values)
    {
        return constant(std::move(shape), values.data(), values.size() * sizeof(float), fb::TensorType_FLOAT32);
    }

    int ints(std::vector<int32_t> shape, const std::vector<int32_t> &values)
    {
        return constant(std::move(shape), values.data(), values.size() * sizeof(int32_t), fb::TensorType_INT32);
    }

    int halves(std::vector<int32_t> shape, const std::vector<uint16_t> &values)
    {
        return constant(std::move(shape), values.data(), values.size() * sizeof(uint16_t), fb::TensorType_FLOAT16);
    }

    // Adds an operator; `options` is a filled union (or empty).
    fb::OperatorT &op(fb::BuiltinOperator code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                      fb::BuiltinOptionsUnion options = {}, const std::string &customName = {})
    {
        auto o = std::make_unique<fb::OperatorT>();
        o->opcode_index = opcode(code, customName);
        o->inputs = std::move(inputs);
        o->outputs = std::move(outputs);
        o->builtin_options = std::move(options);
        graph().operators.push_back(std::move(o));
        // The vector holds pointers, so this reference stays valid when more operators are added,
        // for as long as the builder lives.
        return *graph().operators.back();
    }

    void inputs(std::vector<int32_t> indices) { graph().inputs = std::move(indices); }
    void outputs(std::vector<int32_t> indices) { graph().outputs = std::move(indices); }

    fb::ModelT &model() { return m_model; }
    fb::SubGraphT &graph() { return *m_model.subgraphs[0]; }

    std::vector<uint8_t> finish()
    {
        flatbuffers::FlatBufferBuilder fbb;
        // Packing reads the tree without changing it. The identifier is written into the header,
        // where a reader can check that this is a model file.
        fbb.Finish(fb::Model::Pack(fbb, &m_model), fb::ModelIdentifier());
        // The bytes are copied out because the flatbuffers builder frees its own buffer when this
        // method returns.
        return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    }

private:
    // Gives the index of the operator code, adding it on first use. Code and custom name must both
    // match, so two custom operators with different names get separate entries.
    uint32_t opcode(fb::BuiltinOperator code, const std::string &customName)
    {
        for (size_t i = 0; i < m_model.operator_codes.size(); ++i) {
            const auto &c = *m_model.operator_codes[i];
            if (c.builtin_code == code && c.custom_code == customName)
                return static_cast<uint32_t>(i);
        }
        auto c = std::make_unique<fb::OperatorCodeT>();
        c->builtin_code = code;
        // The older field is 8 bits wide, so codes of 127 and above are stored there as 127 and
        // the full value stands in builtin_code. Code 19 is stored as 19 in both, code 150 as 127
        // and 150.
        c->deprecated_builtin_code = static_cast<int8_t>(code < 127 ? code : 127);
        c->custom_code = customName;
        m_model.operator_codes.push_back(std::move(c));
        return static_cast<uint32_t>(m_model.operator_codes.size() - 1);
    }

    fb::ModelT m_model;
};

// Set() derives the union's type tag from T, so the tag and the stored options cannot disagree.
template<typename T>
fb::BuiltinOptionsUnion options(T value)
{
    fb::BuiltinOptionsUnion u;
    u.Set(std::move(value));
    return u;
}

// A small model that uses most of the loader's paths: input [1,8,8,3] -> CONV_2D 3x3 (fp16
// weights through DEQUANTIZE) -> DEPTHWISE 3x3 -> ADD with a per-channel constant -> MAX_POOL
// -> RESHAPE [1, 64]; two outputs (the pooled map and its flat copy).
inline std::vector<uint8_t> smallModel()
{
    ModelBuilder b;
    const int x = b.tensor({1, 8, 8, 3}, fb::TensorType_FLOAT32, "image");
    std::vector<uint16_t> wHalf(4 * 3 * 3 * 3);
    // Half-float bit patterns: 0x3000 is 0.125 and the largest possible sum, 0x3BFF, lies just
    // below 1.0, so there are no zeros, infinities or NaNs. Each third weight gets the sign bit,
    // starting with i = 0, which becomes -0.125.
    for (size_t i = 0; i < wHalf.size(); ++i)
        wHalf[i] = static_cast<uint16_t>(0x3000 + (i * 37) % 0x0C00) | static_cast<uint16_t>(i % 3 == 0 ? 0x8000 : 0);
    const int wq = b.halves({4, 3, 3, 3}, wHalf);
    const int w = b.tensor({4, 3, 3, 3});
    b.op(fb::BuiltinOperator_DEQUANTIZE, {wq}, {w});
    const int bias = b.floats({4}, {0.1f, -0.2f, 0.3f, 0.0f});
    const int c1 = b.tensor({1, 8, 8, 4});
    fb::Conv2DOptionsT conv;
    conv.padding = fb::Padding_SAME;
    conv.stride_w = conv.stride_h = 1;
    conv.fused_activation_function = fb::ActivationFunctionType_RELU;
    b.op(fb::BuiltinOperator_CONV_2D, {x, w, bias}, {c1}, options(conv));
    std::vector<float> dw(3 * 3 * 4);
    // The weights run from -0.15 to 0.15. The inner cast to int matters: with size_t, i % 7 - 3
    // would wrap to a huge number for remainders 0 to 2.
    for (size_t i = 0; i < dw.size(); ++i)
        dw[i] = 0.05f * static_cast<float>(static_cast<int>(i % 7) - 3);
    const int dwW = b.floats({1, 3, 3, 4}, dw);
    const int dwB = b.floats({4}, {0, 0, 0, 0});
    const int c2 = b.tensor({1, 8, 8, 4});
    fb::DepthwiseConv2DOptionsT dopt;
    dopt.padding = fb::Padding_SAME;
    dopt.stride_w = dopt.stride_h = 1;
    dopt.depth_multiplier = 1;
    b.op(fb::BuiltinOperator_DEPTHWISE_CONV_2D, {c1, dwW, dwB}, {c2}, options(dopt));
    // Shape {4} is stretched over the last dimension of [1, 8, 8, 4], adding one value per
    // channel.
    const int shift = b.floats({4}, {1, 2, 3, 4});
    const int c3 = b.tensor({1, 8, 8, 4});
    b.op(fb::BuiltinOperator_ADD, {c2, shift}, {c3}, options(fb::AddOptionsT{}));
    const int c4 = b.tensor({1, 4, 4, 4}, fb::TensorType_FLOAT32, "pooled");
    // A 2x2 window with stride 2 halves 8x8 to 4x4, and 4 * 4 * 4 = 64 elements is what the
    // reshape below needs.
    fb::Pool2DOptionsT pool;
    pool.padding = fb::Padding_VALID;
    pool.stride_w = pool.stride_h = 2;
    pool.filter_width = pool.filter_height = 2;
    b.op(fb::BuiltinOperator_MAX_POOL_2D, {c3}, {c4}, options(pool));
    const int shape = b.ints({2}, {1, 64});
    const int flat = b.tensor({1, 64}, fb::TensorType_FLOAT32, "flat");
    b.op(fb::BuiltinOperator_RESHAPE, {c4, shape}, {flat});
    b.inputs({x});
    // The pooled map is both a graph output and the input of RESHAPE, so its memory must stay
    // intact after its last reader has run. Tests rely on this order and read the flat copy as
    // output 1.
    b.outputs({c4, flat});
    return b.finish();
}

} // namespace tolvic::litert::test
