/*
 * Feeds sound, damaged and oversized models to the runtime and checks at which stage each is
 * refused. loadModel() judges the structure of the file, Interpreter::create() looks up custom
 * operators, and allocateTensors() works out shapes and applies the memory and work limits. Tests
 * for a later stage therefore assert that the earlier ones succeed. Most files come from
 * ModelBuilder, and the truncation and bit-flip tests damage the finished bytes of smallModel().
 */
#include "runtime_fixture.h"

#include <functional>

using namespace tolvic::litert;
using namespace tolvic::litert::test;

namespace {

// Loads, and when that works, creates an interpreter and runs it: hostile files must fail at one
// of these steps with an error, never crash or read out of bounds (the suite runs under ASan).
void loadAndRun(const std::vector<uint8_t> &bytes)
{
    std::string error;
    auto model = loadModel(bytes.data(), bytes.size(), error);
    if (!model) {
        // A refusal without a message counts as a failure too.
        EXPECT_FALSE(error.empty());
        return;
    }
    auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
    // A damaged file may still be valid but ask for large tensors. Those above 64 MiB of arena are
    // not run, which bounds the time and memory of the flip test.
    if (!interpreter || interpreter->allocateTensors() != kTfLiteOk || interpreter->arenaBytes() > (64u << 20))
        return;
    // The status is ignored because a damaged model may fail here or compute odd numbers. What
    // counts is that the call returns.
    interpreter->invoke();
}

class ModelLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        setErrorSink([](const char *) {});
    }
    void TearDown() override { setErrorSink(nullptr); }
};

TEST_F(ModelLoader, EveryTruncationFailsWithAnError)
{
    const auto bytes = smallModel();
    for (size_t size = 0; size < bytes.size(); ++size) {
        // Each prefix is copied into a vector of its own size, so ASan can notice a read past the
        // cut. Reading within the full array would go unseen.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
        std::string error;
        EXPECT_FALSE(loadModel(cut.data(), cut.size(), error)) << "size " << size;
        EXPECT_FALSE(error.empty());
    }
    // The full length has to load, which shows that the refusals above came from the cut and not
    // from the model.
    std::string error;
    EXPECT_TRUE(loadModel(bytes.data(), bytes.size(), error)) << error;
}

TEST_F(ModelLoader, ModelBytesAtAnyAddressLoad)
{
    const auto bytes = smallModel();
    // The 16 spare bytes let the model start at offsets 0 to 15, which covers each position
    // relative to a 16-byte boundary. The loader thus cannot count on aligned input for its
    // multi-byte fields.
    std::vector<uint8_t> shifted(bytes.size() + 16);
    for (size_t offset = 0; offset < 16; ++offset) {
        std::copy(bytes.begin(), bytes.end(), shifted.begin() + static_cast<long>(offset));
        std::string error;
        EXPECT_TRUE(loadModel(shifted.data() + offset, bytes.size(), error)) << offset << ": " << error;
    }
}

TEST_F(ModelLoader, BitFlipsNeverCrash)
{
    const auto bytes = smallModel();
    int rejected = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The lowest, a middle and the highest bit of each byte: small steps, larger jumps, and
        // sign changes where the byte is the top one of a number.
        for (int bit : {0, 3, 7}) {
            auto flipped = bytes;
            flipped[i] ^= static_cast<uint8_t>(1u << bit);
            std::string error;
            // The file is loaded here to count refusals and again in loadAndRun(), which goes on
            // to run the ones that load.
            if (!loadModel(flipped.data(), flipped.size(), error))
                ++rejected;
            loadAndRun(flipped);
        }
    }
    // Flips in offsets, lengths and indices are caught; flips inside weights are not errors.
    EXPECT_GT(rejected, 0);
}

TEST_F(ModelLoader, SmallModelRunsAndNamesItsTensors)
{
    auto model = load(smallModel());
    ASSERT_TRUE(model);
    // The input list holds tensor indices, so the name is reached through the tensor table.
    EXPECT_EQ(model->tensors[static_cast<size_t>(model->inputs[0])].name, "image");
    expectMatchesReference(smallModel(), {randomValues(8 * 8 * 3, 5)});
}

// One kind of damage: a label for the failure trace, the edit that causes it, and a part of the
// message that must appear, so that a refusal for another reason does not pass.
struct BadCase {
    const char *what;
    std::function<void(ModelBuilder &)> damage;
    const char *expectedError;
};

// One valid graph (input -> RELU -> output) damaged in one place per case.
std::vector<uint8_t> damaged(const std::function<void(ModelBuilder &)> &damage)
{
    ModelBuilder b;
    const int x = b.tensor({1, 4, 4, 2});
    const int y = b.tensor({1, 4, 4, 2});
    b.op(fb::BuiltinOperator_RELU, {x}, {y});
    b.inputs({x});
    b.outputs({y});
    // The edit comes after the graph is complete and before packing. It can rely on tensors 0
    // (input) and 1 (output), one operator and one operator code.
    damage(b);
    return b.finish();
}

TEST_F(ModelLoader, BadIndicesShapesAndSizesAreRefused)
{
    // With just tensors 0 and 1 present, the indices 7, -1, 2 and -3 are all out of range. The
    // values lie on both sides because the file stores indices as signed numbers.
    const BadCase cases[] = {
        {"operator input out of range", [](ModelBuilder &b) { b.graph().operators[0]->inputs = {7}; }, "out of range"},
        {"negative operator output", [](ModelBuilder &b) { b.graph().operators[0]->outputs = {-1}; }, "out of range"},
        {"graph output out of range", [](ModelBuilder &b) { b.graph().outputs = {2}; }, "out of range"},
        {"graph input negative", [](ModelBuilder &b) { b.graph().inputs = {-3}; }, "out of range"},
        {"opcode index out of range", [](ModelBuilder &b) { b.graph().operators[0]->opcode_index = 5; }, "operator code index"},
        {"buffer index out of range", [](ModelBuilder &b) { b.graph().tensors[0]->buffer = 9; }, "buffer index"},
        {"negative dimension",
         [](ModelBuilder &b) {
             b.graph().tensors[1]->shape = {1, -4, 4, 2};
         },
         "negative dimension"},
        {"too many dimensions", [](ModelBuilder &b) { b.graph().tensors[1]->shape = {1, 1, 1, 1, 1, 1, 1}; }, "dimensions"},
        {"too many elements",
         [](ModelBuilder &b) {
             // 65536 * 65536 is 2^32 elements, which would wrap to 0 in 32-bit arithmetic and look
             // like an empty tensor.
             b.graph().tensors[1]->shape = {65536, 65536};
         },
         "too many elements"},
        {"constant of the wrong size",
         [](ModelBuilder &b) {
             // The shape needs 16 bytes and three floats give 12. No operator uses this tensor, so
             // the loader has to check constants whether or not they are read.
             b.floats({2, 2}, {1, 2, 3});
         },
         "its shape needs"},
        {"operator reads a tensor before it is computed", [](ModelBuilder &b) { b.graph().inputs = {}; }, "before it is computed"},
        {"operator writes a graph input", [](ModelBuilder &b) { b.graph().operators[0]->outputs = {0}; }, "writes tensor"},
        {"output never computed", [](ModelBuilder &b) { b.graph().outputs = {b.tensor({1})}; }, "never computed"},
        {"unsupported operator",
         [](ModelBuilder &b) {
             // The builder filled both code fields for RELU, so both are rewritten. Otherwise the
             // file would carry two different operators in one entry.
             b.model().operator_codes[0]->builtin_code = static_cast<fb::BuiltinOperator>(25);
             b.model().operator_codes[0]->deprecated_builtin_code = 25;
         },
         "SOFTMAX is not supported"},
        {"unsupported fused activation",
         [](ModelBuilder &b) {
             b.model().operator_codes[0]->builtin_code = fb::BuiltinOperator_ADD;
             b.model().operator_codes[0]->deprecated_builtin_code = 0;
             // ADD takes two operands, so the input is used twice. That leaves the activation as
             // the one thing wrong with the operator.
             b.graph().operators[0]->inputs = {0, 0};
             fb::AddOptionsT o;
             o.fused_activation_function = fb::ActivationFunctionType_TANH;
             b.graph().operators[0]->builtin_options = options(o);
         },
         "fused activation"},
        {"options of another operator", [](ModelBuilder &b) { b.graph().operators[0]->builtin_options = options(fb::Conv2DOptionsT{}); },
         "wrong kind"},
        {"zero stride",
         [](ModelBuilder &b) {
             b.model().operator_codes[0]->builtin_code = fb::BuiltinOperator_MAX_POOL_2D;
             b.model().operator_codes[0]->deprecated_builtin_code = 17;
             fb::Pool2DOptionsT o;
             // The window is set but the strides keep their default of 0, so the error can come
             // from the strides alone.
             o.filter_width = o.filter_height = 2;
             b.graph().operators[0]->builtin_options = options(o);
         },
         "out of range"},
        {"two subgraphs", [](ModelBuilder &b) { b.model().subgraphs.push_back(std::make_unique<fb::SubGraphT>()); },
         "more than one subgraph"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = damaged(c.damage);
        std::string error;
        EXPECT_FALSE(loadModel(bytes.data(), bytes.size(), error));
        EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
    }
}

TEST_F(ModelLoader, ShapesThatDoNotFitFailAtAllocation)
{
    // Structurally sound files whose operators cannot work on the shapes they are given.
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> build;
    };
    const Case cases[] = {
        {"conv filter channels differ from the input's",
         [] {
             ModelBuilder b;
             const int x = b.tensor({1, 4, 4, 3});
             // Two filters of 1x1 with 4 channels make 8 weights, while the input has 3 channels.
             const int w = b.floats({2, 1, 1, 4}, std::vector<float>(8, 1));
             // The declared output shape is a placeholder, here and in the cases below, because
             // allocation computes the real one from the inputs.
             const int y = b.tensor({1});
             fb::Conv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             b.op(fb::BuiltinOperator_CONV_2D, {x, w}, {y}, options(o));
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
        {"valid window larger than the input",
         [] {
             ModelBuilder b;
             const int x = b.tensor({1, 2, 2, 1});
             const int y = b.tensor({1});
             fb::Pool2DOptionsT o;
             o.padding = fb::Padding_VALID;
             // A 3x3 window does not fit into a 2x2 input without padding: (2 - 3 + 3) / 3 gives 0
             // positions.
             o.stride_w = o.stride_h = o.filter_width = o.filter_height = 3;
             b.op(fb::BuiltinOperator_AVERAGE_POOL_2D, {x}, {y}, options(o));
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
        {"shapes that do not broadcast",
         [] {
             ModelBuilder b;
             const int x = b.tensor({1, 4, 3});
             // The last dimensions are 3 and 2. Broadcasting needs them to be equal or one of them
             // to be 1.
             const int c = b.floats({2}, {1, 2});
             const int y = b.tensor({1});
             b.op(fb::BuiltinOperator_MUL, {x, c}, {y});
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
        {"reshape to another element count",
         [] {
             ModelBuilder b;
             const int x = b.tensor({2, 3});
             // The input has 6 elements and the new shape asks for 5.
             const int s = b.ints({1}, {5});
             const int y = b.tensor({1});
             b.op(fb::BuiltinOperator_RESHAPE, {x, s}, {y});
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
        {"paddings of the wrong shape",
         [] {
             ModelBuilder b;
             const int x = b.tensor({2, 3});
             // An input with two dimensions needs a 2x2 table, one before and after pair per
             // dimension. This one has a single pair.
             const int p = b.ints({1, 2}, {1, 1});
             const int y = b.tensor({1});
             b.op(fb::BuiltinOperator_PAD, {x, p}, {y});
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
        {"concatenation axis out of range",
         [] {
             ModelBuilder b;
             const int x = b.tensor({2, 3});
             const int y = b.tensor({1});
             fb::ConcatenationOptionsT o;
             // With two dimensions the last valid axis is 1, so 2 is the first one past the end.
             o.axis = 2;
             b.op(fb::BuiltinOperator_CONCATENATION, {x, x}, {y}, options(o));
             b.inputs({x});
             b.outputs({y});
             return b.finish();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto model = load(c.build());
        // Loading and creation must succeed, which pins the failure to allocation, the step that
        // works out the shapes.
        ASSERT_TRUE(model);
        std::string error;
        auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
        ASSERT_TRUE(interpreter) << error;
        EXPECT_EQ(interpreter->allocateTensors(), kTfLiteError);
        EXPECT_FALSE(interpreter->allocated());
    }
}

TEST_F(ModelLoader, ModelsNeedingTooMuchMemoryFailToAllocate)
{
    // A tiny file whose padding asks for a 64 MB tensor, computed at run time and as a constant.
    for (bool constant : {false, true}) {
        SCOPED_TRACE(constant ? "constant" : "run time");
        ModelBuilder b;
        // In the constant case the padding has no run-time input at all, so its result can be
        // computed ahead of inference. The memory limit has to cover that route as well.
        const int x = constant ? b.floats({1, 1}, {1.0f}) : b.tensor({1, 1});
        // Each dimension grows from 1 to 1 + 4095 = 4096, and 4096 * 4096 floats of 4 bytes are 64
        // MiB. The limits below, 32 MiB and 128 MiB, lie on either side of that.
        const int pads = b.ints({2, 2}, {0, 4095, 0, 4095});
        const int y = b.tensor({1});
        b.op(fb::BuiltinOperator_PAD, {x, pads}, {y});
        if (!constant)
            b.inputs({x});
        b.outputs({y});
        auto model = load(b.finish());
        ASSERT_TRUE(model);
        InterpreterConfig config = configFor(plainMode());
        config.maxMemoryBytes = 32u << 20;
        std::string error;
        auto limited = Interpreter::create(model, config, error);
        ASSERT_TRUE(limited) << error;
        EXPECT_EQ(limited->allocateTensors(), kTfLiteError);
        config.maxMemoryBytes = 128u << 20;
        auto roomy = Interpreter::create(model, config, error);
        ASSERT_TRUE(roomy) << error;
        EXPECT_EQ(roomy->allocateTensors(), kTfLiteOk);
    }
}

// A file of a few hundred bytes can ask for hours of work (a pooling window as large as its
// input, over every pixel): the estimate stops it at allocation, before anything runs.
TEST_F(ModelLoader, ModelsNeedingTooMuchWorkFailToAllocate)
{
    ModelBuilder b;
    const int x = b.tensor({1, 512, 512, 1});
    const int y = b.tensor({1, 512, 512, 1});
    fb::Pool2DOptionsT pool;
    pool.padding = fb::Padding_SAME;
    pool.stride_w = pool.stride_h = 1;
    // With SAME padding the window reaches over the whole image from each position, so 512 * 512
    // positions times 512 * 512 pixels give 2^36 reads, about 69 billion.
    pool.filter_width = pool.filter_height = 4096;
    b.op(fb::BuiltinOperator_AVERAGE_POOL_2D, {x}, {y}, options(pool));
    b.inputs({x});
    b.outputs({y});
    const std::vector<uint8_t> bytes = b.finish();
    EXPECT_LT(bytes.size(), 1024u);
    auto model = load(bytes);
    ASSERT_TRUE(model);
    // The lambda below has no captures and can reach this string because it is static. A static
    // also keeps its content when the test is repeated in one process, so it is cleared first.
    static std::string reported;
    reported.clear();
    // Replaces the silent sink from SetUp, since allocation returns just a status and the reason
    // arrives through the sink. TearDown removes it again.
    setErrorSink([](const char *message) { reported += message; });
    std::string error;
    auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
    ASSERT_TRUE(interpreter) << error;
    EXPECT_EQ(interpreter->allocateTensors(), kTfLiteError) << "work " << interpreter->work();
    EXPECT_NE(reported.find("operator 0"), std::string::npos) << reported;

    // The bound is the configured one: the small model runs at exactly its own work and fails one below.
    auto small = load(smallModel());
    ASSERT_TRUE(small);
    auto measured = Interpreter::create(small, configFor(plainMode()), error);
    ASSERT_TRUE(measured) << error;
    ASSERT_EQ(measured->allocateTensors(), kTfLiteOk);
    // The estimate is known once allocation has succeeded, so the model is measured first and its
    // own figure then serves as the limit.
    const int64_t work = measured->work();
    // 4 output channels at 8 * 8 positions with 27 weights each, 6912 multiply-adds. The other
    // operators add to that, so the total must be larger.
    EXPECT_GT(work, 4 * 8 * 8 * 27) << "at least the first convolution's multiply-adds";
    // Tries the limit at its edge: work equal to the bound is still allowed, and one unit less is
    // refused.
    for (const int64_t bound : {work, work - 1}) {
        InterpreterConfig config = configFor(plainMode());
        config.maxWork = bound;
        auto bounded = Interpreter::create(small, config, error);
        ASSERT_TRUE(bounded) << error;
        EXPECT_EQ(bounded->allocateTensors(), bound >= work ? kTfLiteOk : kTfLiteError) << "bound " << bound;
    }
}

TEST_F(ModelLoader, UnregisteredCustomOperatorIsNamedAtInterpreterCreation)
{
    ModelBuilder b;
    const int x = b.tensor({1, 2, 2, 1});
    const int y = b.tensor({1});
    b.op(fb::BuiltinOperator_CUSTOM, {x}, {y}, {}, "MysteryOp");
    b.inputs({x});
    b.outputs({y});
    // The file itself is sound, so loading succeeds. The name is matched against registrations
    // when the interpreter is created, and the default configuration has none for it.
    auto model = load(b.finish());
    ASSERT_TRUE(model);
    std::string error;
    EXPECT_FALSE(Interpreter::create(model, configFor(plainMode()), error));
    EXPECT_NE(error.find("\"MysteryOp\""), std::string::npos) << error;
}

} // namespace
