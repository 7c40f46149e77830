/*
 * Reads a tensor's properties through the library and moves values in and out of it. setTo()
 * converts a value to bytes for the tensor's type and copies them in; copyTo() copies the bytes
 * out and turns them into the form the destination asks for. Both go through a temporary native
 * buffer, and a library status other than 0 becomes a TfLiteStateError.
 */
#include "litert/tensor.h"

#include "litert/byte_conversion_utils.h"
#include "litert/litert_errors.h"
#include "litert/shape_helpers.h"
#include "litert/tensorflow_lite_bindings.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvic {

namespace {

// The buffers come from malloc and calloc, so they must be released with free, not delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using NativeBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

} // namespace

TensorType Tensor::type() const
{
    return tensorTypeFromValue(tfliteBinding().TfLiteTensorType(m_tensor));
}

QString Tensor::name() const
{
    const char *name = tfliteBinding().TfLiteTensorName(m_tensor);
    return name == nullptr ? QString() : QString::fromUtf8(name);
}

std::vector<int> Tensor::shape() const
{
    auto &tflite = tfliteBinding();
    const int32_t count = tflite.TfLiteTensorNumDims(m_tensor);
    std::vector<int> shape;
    // A scalar has no dimensions and gives the empty shape.
    for (int32_t i = 0; i < count; ++i)
        shape.push_back(tflite.TfLiteTensorDim(m_tensor, i));
    return shape;
}

std::span<uint8_t> Tensor::data() const
{
    auto &tflite = tfliteBinding();
    const size_t size = tflite.TfLiteTensorByteSize(m_tensor);
    auto *memory = static_cast<uint8_t *>(tflite.TfLiteTensorData(m_tensor));
    // Without memory the span is empty, whatever byte size the library reports.
    if (memory == nullptr)
        return {};
    return {memory, size};
}

size_t Tensor::numBytes() const
{
    return tfliteBinding().TfLiteTensorByteSize(m_tensor);
}

void Tensor::setTo(const TensorValue &value)
{
    auto &tflite = tfliteBinding();
    const TensorType tensorType = type();
    const std::vector<uint8_t> bytes = ByteConversionUtils::convertObjectToBytes(value, tensorType);
    const size_t size = bytes.size();
    // The byte size of a string tensor depends on its texts, so it is resized to the encoded
    // length before the copy. Other types keep the size they were allocated with.
    if (tensorType == TensorType::string) {
        const TfLiteStatus status = tflite.TfLiteTensorRealloc(size, m_tensor);
        if (status != 0) {
            throw TfLiteStateError(
                QStringLiteral("TfLiteTensorRealloc failed for string tensor (requested %1 bytes, status=%2).").arg(size).arg(status));
        }
    }
    // malloc(0) may return null, so at least one byte is requested and null can only mean that
    // memory ran out.
    NativeBuffer buffer(static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size)));
    if (!buffer)
        throw TfLiteStateError(QStringLiteral("unallocated"));
    if (size > 0)
        std::memcpy(buffer.get(), bytes.data(), size);
    // The library refuses a size that differs from the tensor's own, which is why the error text
    // gives both numbers.
    const TfLiteStatus status = tflite.TfLiteTensorCopyFromBuffer(m_tensor, buffer.get(), size);
    if (status != 0) {
        throw TfLiteStateError(
            QStringLiteral("TfLiteTensorCopyFromBuffer failed (buffer=%1 bytes, tensor=%2 bytes).").arg(size).arg(numBytes()));
    }
}

TensorValue Tensor::copyTo(TensorValue &destination) const
{
    auto &tflite = tfliteBinding();
    const size_t size = numBytes();
    NativeBuffer buffer(static_cast<unsigned char *>(std::calloc(size == 0 ? 1 : size, 1)));
    if (!buffer)
        throw TfLiteStateError(QStringLiteral("unallocated"));
    if (tflite.TfLiteTensorCopyToBuffer(m_tensor, buffer.get(), size) != 0)
        throw TfLiteStateError(QStringLiteral("failed precondition"));
    std::vector<uint8_t> bytes(buffer.get(), buffer.get() + size);
    // The native copy is released early, so the conversion below does not run with two copies of
    // the tensor in memory.
    buffer.reset();

    if (destination.isByteList()) {
        // A byte list is a list of integers: it is filled when its length matches.
        if (destination.toByteList().size() != bytes.size()) {
            throw TfLiteArgumentError(QStringLiteral("Output object shape mismatch, interpreter returned output of shape: %1 while shape "
                                                     "of output provided as argument in run is: %2")
                                          .arg(shapeToString({static_cast<int>(bytes.size())}),
                                               shapeToString({static_cast<int>(destination.toByteList().size())})));
        }
        // The destination is assigned before the bytes are moved into the result; the other order
        // would leave it empty.
        destination.toByteList() = bytes;
        return TensorValue(std::move(bytes));
    }
    if (destination.isByteBuffer()) {
        const auto &target = destination.toByteBuffer();
        // A null buffer is refused even when the tensor is empty, and the message reports its
        // length as 0.
        if (!target || target->size() != bytes.size()) {
            throw TfLiteArgumentError(
                QStringLiteral("Output object shape mismatch, interpreter returned output of shape: %1 while shape of output provided as "
                               "argument in run is: %2")
                    .arg(shapeToString({static_cast<int>(bytes.size())}), shapeToString({static_cast<int>(target ? target->size() : 0)})));
        }
        // Written into the existing vector, so every value that shares this buffer sees the new
        // bytes. The value returned shares it too.
        std::copy(bytes.begin(), bytes.end(), target->begin());
        return destination;
    }
    TensorValue result = ByteConversionUtils::convertBytesToObject(bytes, type(), shape());
    // Unless both sides are lists, the destination stays as it was and the caller gets the data
    // from the return value alone, as with a scalar tensor.
    if (result.isList() && destination.isList())
        duplicateList(result, destination);
    return result;
}

QString Tensor::toString() const
{
    // All texts go into one arg() call, so a percent sign in a tensor's name is not taken for a
    // placeholder.
    return QStringLiteral("Tensor{_tensor: 0x%1, name: %2, type: %3, shape: %4, data: %5}")
        .arg(QString::number(reinterpret_cast<quintptr>(m_tensor), 16), name(), tensorTypeToString(type()), shapeToString(shape()),
             QString::number(numBytes()));
}

} // namespace tolvic
