// Model, interpreter and tensor owners on the inference library, with the iris model (its layers
// work for any batch size) and its reference fixture.
#include "litert/byte_conversion_utils.h"
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/litert_test_support.h"
#include "litert/list_shape.h"
#include "litert/reference_fixture.h"
#include "litert/tensor_float32_views.h"
#include "litert/tensor_helpers.h"
#include "litert/tensor_value_printer.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <cstring>

using namespace tolvic;
using namespace tolvic::test;

namespace {

// One 64 x 64 image with three channels of four-byte floats: 12288 values, 49152 bytes.
constexpr int kIrisInputBytes = 64 * 64 * 3 * 4;
// Floats per image, 912 bytes. The model returns them with shape [1, 1, 1, 228].
constexpr int kIrisOutputs = 228;

// A function that returns a value can't use ASSERT, so a missing file is recorded as a failure and
// the caller carries on with an empty array.
QByteArray readModel(const QString &name)
{
    QFile file(modelPath(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << modelPath(name).toStdString();
    return file.readAll();
}

// Loaded on first use and then shared by the tests of this file, which only read it.
const ReferenceFixture &irisFixture()
{
    static const ReferenceFixture fixture = ReferenceFixture::load(fixturePath(QStringLiteral("iris_landmark__astronaut_eye.bin")));
    return fixture;
}

// The fixture's input as nested lists of reals, `batch` times.
TensorValue irisInputList(int batch)
{
    // Values are widened from float to double, which is exact. For a batch of 2 the flat list
    // holds 24576 numbers, the same image twice, before it is folded into {2, 64, 64, 3}.
    const std::vector<float> &values = irisFixture().inputs[0].values;
    TensorValue::List flat;
    for (int b = 0; b < batch; ++b) {
        for (float v : values)
            flat.emplace_back(static_cast<double>(v));
    }
    return ListShape::reshape(TensorValue(std::move(flat)), {batch, 64, 64, 3}, ListShape::ElementKind::real);
}

// Copies the floats in the machine's own byte order, four bytes each. Passing bytes instead of
// lists leaves the input's shape alone, so the tests use this form when no resize is wanted.
TensorValue::ByteList floatsToBytes(const std::vector<float> &values)
{
    TensorValue::ByteList bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The size is checked first so that the loop can't run past the expected values. A fatal failure
// here returns from this helper only, and the calling test goes on.
void expectIrisOutput(std::span<const float> actual)
{
    const std::vector<float> &expected = irisFixture().outputs[0].values;
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-3) << "element " << i;
}

// Gives each caller an interpreter of its own, so resizing or closing it in one test doesn't reach
// another.
std::unique_ptr<Interpreter> irisInterpreter()
{
    return Interpreter::fromBuffer(readModel(QStringLiteral("iris_landmark.tflite")));
}

TEST(Interpreter, CreationFailures)
{
    EXPECT_EQ(errorText<TfLiteArgumentError>([] { Interpreter::fromBuffer(QByteArray("certainly not a model")); }),
              QStringLiteral("Unable to create model from buffer"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([] { Interpreter::fromBuffer(QByteArray()); }),
              QStringLiteral("Unable to create model from buffer"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([] { Interpreter::fromFile(QStringLiteral("/nonexistent/model.tflite")); }),
              QStringLiteral("Unable to create model from file"));
    // A truncated model is refused, not read past its end.
    const QByteArray model = readModel(QStringLiteral("iris_landmark.tflite"));
    // The first half still begins like a real model, so a check of the leading bytes alone would
    // let it through.
    EXPECT_THROW(Interpreter::fromBuffer(model.left(model.size() / 2)), TfLiteArgumentError);
}

TEST(Interpreter, FromFileAndFromBufferGiveTheSameModel)
{
    auto fromFile = Interpreter::fromFile(modelPath(QStringLiteral("iris_landmark.tflite")));
    auto fromBuffer = irisInterpreter();
    // Both ways of creation have to give an interpreter whose tensors are already allocated, with
    // no call to allocateTensors() by the caller.
    for (Interpreter *interpreter : {fromFile.get(), fromBuffer.get()}) {
        EXPECT_TRUE(interpreter->isAllocated());
        ASSERT_EQ(interpreter->getInputTensors().size(), 1u);
        ASSERT_EQ(interpreter->getOutputTensors().size(), 1u);
        const Tensor input = interpreter->getInputTensor(0);
        EXPECT_EQ(input.type(), TensorType::float32);
        EXPECT_EQ(input.shape(), (std::vector<int>{1, 64, 64, 3}));
        EXPECT_EQ(input.numBytes(), static_cast<size_t>(kIrisInputBytes));
        EXPECT_EQ(input.data().size(), static_cast<size_t>(kIrisInputBytes));
        const Tensor output = interpreter->getOutputTensor(0);
        EXPECT_EQ(output.shape(), (std::vector<int>{1, 1, 1, kIrisOutputs}));
        EXPECT_EQ(output.name(), irisFixture().outputs[0].name);
        // The address and the name may vary, the rest is fixed. The data figure is the size in
        // bytes: 228 floats of 4 bytes give 912.
        const QRegularExpression text(
            QStringLiteral(R"(^Tensor\{_tensor: 0x[0-9a-f]+, name: .+, type: TensorType\.float32, shape: \[1, 1, 1, 228\], data: 912\}$)"));
        EXPECT_TRUE(text.match(output.toString()).hasMatch()) << output.toString().toStdString();
    }
}

TEST(Interpreter, CallerMayDropTheBytesAfterCreation)
{
    std::unique_ptr<Interpreter> interpreter;
    {
        QByteArray bytes = readModel(QStringLiteral("iris_landmark.tflite"));
        interpreter = Interpreter::fromBuffer(bytes);
        // An interpreter that merely pointed into the caller's array would find zeros here, and
        // freed memory after the block. The run below gives the reference output only if the
        // model's bytes are kept alive independently.
        bytes.fill('\0');
    }
    interpreter->runInference({TensorValue(floatsToBytes(irisFixture().inputs[0].values))});
    expectIrisOutput(TensorFloat32Views::capture(*interpreter).outputs()[0]);
}

// Releasing is not idempotent for either owner: a second call throws TfLiteStateError, so code
// that closes explicitly has to do so once.
TEST(Interpreter, ReleasingTwiceFails)
{
    auto interpreter = irisInterpreter();
    interpreter->close();
    EXPECT_TRUE(interpreter->isDeleted());
    EXPECT_EQ(errorText<TfLiteStateError>([&] { interpreter->close(); }), QStringLiteral("Interpreter already deleted."));

    auto model = Model::fromBuffer(readModel(QStringLiteral("iris_landmark.tflite")));
    model->delete_();
    EXPECT_EQ(errorText<TfLiteStateError>([&] { model->delete_(); }), QStringLiteral("Model already deleted."));
}

// The model has one input and one output, so 0 is the only valid index; -1 and 1 are the nearest
// values on either side of it.
TEST(Interpreter, TensorIndexChecks)
{
    auto interpreter = irisInterpreter();
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { interpreter->getInputTensor(-1); }), QStringLiteral("Invalid input Tensor index: -1"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { interpreter->getInputTensor(1); }), QStringLiteral("Invalid input Tensor index: 1"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { interpreter->getOutputTensor(-1); }), QStringLiteral("Invalid output Tensor index: -1"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { interpreter->getOutputTensor(1); }), QStringLiteral("Invalid output Tensor index: 1"));
    // Before and after the lists are cached, the same tensors come back.
    const Tensor uncached = interpreter->getOutputTensor(0);
    // Handles are compared rather than contents, so a different tensor with equal values wouldn't
    // pass. The first lookup was made before getOutputTensors() was called, the last one after it.
    EXPECT_EQ(interpreter->getOutputTensors()[0].handle(), uncached.handle());
    EXPECT_EQ(interpreter->getOutputTensor(0).handle(), uncached.handle());
}

TEST(Interpreter, InvokeAfterResizeNeedsAllocation)
{
    auto interpreter = irisInterpreter();
    // A resize invalidates the allocation, and running is refused until allocateTensors() has been
    // called. The order is therefore resize, allocate, invoke.
    interpreter->resizeInputTensor(0, {2, 64, 64, 3});
    EXPECT_FALSE(interpreter->isAllocated());
    EXPECT_EQ(errorText<TfLiteStateError>([&] { interpreter->invoke(); }), QStringLiteral("Interpreter not allocated."));
    interpreter->allocateTensors();
    EXPECT_EQ(interpreter->getInputTensor(0).shape(), (std::vector<int>{2, 64, 64, 3}));
    // Only the input was resized; the output's batch dimension follows from it during allocation,
    // from {1, 1, 1, 228} to {2, 1, 1, 228}.
    EXPECT_EQ(interpreter->getOutputTensor(0).shape(), (std::vector<int>{2, 1, 1, kIrisOutputs}));
    interpreter->invoke();
    // A shape the model cannot take is refused by the library.
    EXPECT_EQ(errorText<TfLiteStateError>([&] {
                  interpreter->resizeInputTensor(0, {1, -64, 64, 3});
              }),
              QStringLiteral("failed precondition"));
}

TEST(Interpreter, RunInferenceResizesOnlyWhenTheShapeDiffers)
{
    auto interpreter = irisInterpreter();
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { interpreter->runInference({}); }),
              QStringLiteral("Input error: Inputs should not be null or empty."));

    // Same shape: copied in place, no new memory.
    const TensorFloat32Views before = TensorFloat32Views::capture(*interpreter);
    interpreter->runInference({irisInputList(1)});
    EXPECT_TRUE(interpreter->isAllocated());
    const TensorFloat32Views same = TensorFloat32Views::capture(*interpreter);
    // Equal addresses prove that the input's memory was reused, which equal values couldn't show.
    EXPECT_EQ(same.inputs()[0].data(), before.inputs()[0].data());
    EXPECT_EQ(before.inputs()[0][5], irisFixture().inputs[0].values[5]); // inputs keep their values after a run
    expectIrisOutput(before.outputs()[0]);

    // Two images: the input is resized, the tensors allocated again, and each image gives the
    // output it gives alone.
    interpreter->runInference({irisInputList(2)});
    EXPECT_EQ(interpreter->getInputTensor(0).shape(), (std::vector<int>{2, 64, 64, 3}));
    // The resize allocated the tensors again, so the views taken earlier must not be read any more
    // and new ones are captured.
    const TensorFloat32Views after = TensorFloat32Views::capture(*interpreter);
    ASSERT_EQ(after.inputs()[0].size(), 2u * 64 * 64 * 3);
    ASSERT_EQ(after.outputs()[0].size(), 2u * kIrisOutputs);
    // The 456 output floats lie image after image: 0 to 227 belong to the first, 228 to 455 to the
    // second. Both images are the same, so both halves must match the one reference.
    expectIrisOutput(after.outputs()[0].subspan(0, kIrisOutputs));
    expectIrisOutput(after.outputs()[0].subspan(kIrisOutputs));

    // Bytes never resize: the right number of bytes runs, another number is refused.
    interpreter->runInference({TensorValue(floatsToBytes(std::vector<float>(2 * 64 * 64 * 3, 0.25f)))});
    EXPECT_EQ(interpreter->getInputTensor(0).shape(), (std::vector<int>{2, 64, 64, 3}));
    EXPECT_EQ(errorText<TfLiteStateError>([&] { interpreter->runInference({TensorValue(floatsToBytes(irisFixture().inputs[0].values))}); }),
              QStringLiteral("TfLiteTensorCopyFromBuffer failed (buffer=49152 bytes, tensor=98304 bytes)."));
}

TEST(Tensor, WrongElementTypesAreRefused)
{
    auto interpreter = irisInterpreter();
    Tensor input = interpreter->getInputTensor(0);
    // Two different checks refuse bad input: a list is converted element by element, so the
    // element's type is reported, while bytes go to the library, which compares only their number
    // with the tensor's size.
    EXPECT_EQ(errorText<ByteConversionError>([&] { input.setTo(TensorValue::list({"text"})); }),
              QStringLiteral("The input element is String while tensor data type is TensorType.float32"));
    EXPECT_EQ(errorText<TfLiteStateError>([&] {
                  input.setTo(TensorValue(TensorValue::ByteList{1, 2, 3}));
              }),
              QStringLiteral("TfLiteTensorCopyFromBuffer failed (buffer=3 bytes, tensor=49152 bytes)."));
    // Integers are numbers: a float32 tensor takes them.
    TensorValue::List ones(64 * 64 * 3, TensorValue(1));
    input.setTo(TensorValue(ones));
    EXPECT_EQ(TensorFloat32Views::capture(*interpreter).inputs()[0][100], 1.0f);
    // A list of the wrong shape for runInference resizes to a shape the model cannot run.
    EXPECT_THROW(interpreter->runInference({TensorValue::list({1.0, 2.0})}), TfLiteStateError);
}

TEST(Tensor, ReadingAnOutputBeforeInvoke)
{
    // The tensors exist from allocation on: an output read before any run has the output's shape
    // and the library's cleared memory.
    auto interpreter = irisInterpreter();
    // The destination starts out equal to a fresh list, and it has to be equal to one again after
    // the copy, as nothing has been computed yet.
    TensorValue destination = allocTensorShape({1, 1, 1, kIrisOutputs});
    const TensorValue read = interpreter->getOutputTensor(0).copyTo(destination);
    EXPECT_EQ(destination, allocTensorShape({1, 1, 1, kIrisOutputs}));
    // copyTo() both fills the destination and returns what it read, and the two have to agree.
    EXPECT_EQ(read, destination);
    // Captured before the run on purpose. The run below passes bytes of the exact size, so nothing
    // is reallocated and this view stays valid.
    const TensorFloat32Views views = TensorFloat32Views::capture(*interpreter);
    EXPECT_EQ(views.outputs()[0].size(), static_cast<size_t>(kIrisOutputs));
    // After a run the same view shows the results.
    interpreter->runInference({TensorValue(floatsToBytes(irisFixture().inputs[0].values))});
    expectIrisOutput(views.outputs()[0]);
}

TEST(Tensor, CopyToEachKindOfDestination)
{
    auto interpreter = irisInterpreter();
    interpreter->runInference({TensorValue(floatsToBytes(irisFixture().inputs[0].values))});
    const Tensor output = interpreter->getOutputTensor(0);

    // A nested list of the tensor's shape is filled.
    TensorValue nested = allocTensorShape({1, 1, 1, kIrisOutputs});
    // The list is filled in place, so the result is checked through the destination and not
    // through the return value.
    output.copyTo(nested);
    expectIrisOutput(flattenDynamicTensor(nested));

    // A byte list receives the bytes.
    TensorValue bytes(TensorValue::ByteList(kIrisOutputs * 4));
    const TensorValue readBytes = output.copyTo(bytes);
    std::vector<float> fromBytes(kIrisOutputs);
    std::memcpy(fromBytes.data(), bytes.toByteList().data(), kIrisOutputs * 4);
    expectIrisOutput(fromBytes);
    EXPECT_EQ(readBytes, bytes);

    // A byte buffer is written in place: every holder of it sees the bytes.
    auto buffer = std::make_shared<std::vector<uint8_t>>(kIrisOutputs * 4);
    // The value shares ownership of the vector instead of copying it, so the result can be read
    // through the local pointer below.
    TensorValue bufferValue(buffer);
    output.copyTo(bufferValue);
    std::memcpy(fromBytes.data(), buffer->data(), kIrisOutputs * 4);
    expectIrisOutput(fromBytes);

    // Anything else gets the nested list; a list of another shape fails after the read and is
    // left as it was.
    TensorValue none;
    EXPECT_EQ(ListShape::shape(output.copyTo(none)), (std::vector<int>{1, 1, 1, kIrisOutputs}));
    // Holds 228 numbers like the output but in two dimensions instead of four, so it shows that
    // the whole shape is compared and not just the element count.
    TensorValue wrong = allocTensorShape({1, kIrisOutputs});
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { output.copyTo(wrong); }),
              QStringLiteral("Output object shape mismatch, interpreter returned output of shape: [1, 1, 1, 228] while shape of output "
                             "provided as argument in run is: [1, 228]"));
    EXPECT_EQ(wrong, allocTensorShape({1, kIrisOutputs}));
}

TEST(TensorFloat32Views, CaptureAgainAfterResize)
{
    auto interpreter = irisInterpreter();
    const TensorFloat32Views first = TensorFloat32Views::capture(*interpreter);
    EXPECT_EQ(first.inputs().size(), 1u);
    EXPECT_EQ(first.inputs()[0].size(), 64u * 64 * 3);
    EXPECT_EQ(first.outputs()[0].size(), static_cast<size_t>(kIrisOutputs));
    // From here until the second capture the first views are stale: allocation may move the
    // tensors, and their sizes still describe one image.
    interpreter->resizeInputTensor(0, {3, 64, 64, 3});
    interpreter->allocateTensors();
    const TensorFloat32Views second = TensorFloat32Views::capture(*interpreter);
    // Three images give 36864 input and 684 output floats, so sizes are taken from the tensors at
    // capture time.
    EXPECT_EQ(second.inputs()[0].size(), 3u * 64 * 64 * 3);
    EXPECT_EQ(second.outputs()[0].size(), 3u * kIrisOutputs);
    // The view and the tensor's raw bytes begin at the same address, so a capture makes no copy.
    EXPECT_EQ(second.inputs()[0].data(), reinterpret_cast<float *>(interpreter->getInputTensor(0).data().data()));
}

TEST(Interpreter, FromAddressWrapsWithoutOwning)
{
    auto owner = irisInterpreter();
    {
        // The wrapper uses the owner's native interpreter through its address, so the owner has to
        // stay open for as long as the wrapper is used.
        auto wrapper = Interpreter::fromAddress(owner->address());
        EXPECT_TRUE(wrapper->isAllocated());
        EXPECT_EQ(wrapper->handle(), owner->handle());
        wrapper->runInference({TensorValue(floatsToBytes(irisFixture().inputs[0].values))});
    } // the wrapper goes; the native interpreter stays
    // The run was made through the wrapper, yet the result is read through the owner, because both
    // look at the same native tensors.
    expectIrisOutput(TensorFloat32Views::capture(*owner).outputs()[0]);
    // Closing succeeds only because the wrapper's end didn't release the native interpreter; a
    // wrapper that owned it would cause a double release here.
    owner->close();
}

} // namespace
