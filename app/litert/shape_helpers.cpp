/*
 * Works out the shape of nested lists, checks it, and compares it with a tensor's shape before
 * data moves in or out. computeShapeOf() first counts the dimensions along the first elements,
 * then fillShape() visits the lists and records or checks each length.
 */
#include "litert/shape_helpers.h"

#include "litert/list_shape.h"
#include "litert/litert_errors.h"

namespace tolvic {

int64_t computeNumElements(const std::vector<int> &shape)
{
    // Counted in 64 bits: [1, 256, 256, 3] gives 196608, and a zero extent gives 0.
    int64_t count = 1;
    for (int extent : shape)
        count *= extent;
    return count;
}

int computeNumDimensions(const TensorValue &value)
{
    if (!value.isList())
        return 0;
    const auto &items = value.toList();
    if (items.empty())
        throw TfLiteArgumentError(QStringLiteral("Array lengths cannot be 0."));
    return 1 + computeNumDimensions(items.front());
}

std::vector<int> computeShapeOf(const TensorValue &value)
{
    // For [[1, 2], [3, 4]] this starts as [0, 0] and is filled to [2, 2].
    std::vector<int> shape(static_cast<size_t>(computeNumDimensions(value)), 0);
    fillShape(value, 0, shape);
    return shape;
}

void fillShape(const TensorValue &value, int depth, std::vector<int> &shape)
{
    if (depth == static_cast<int>(shape.size()))
        return;
    if (!value.isList())
        throw TfLiteArgumentError(QStringLiteral("Expected a list in dimension %1, found %2").arg(depth).arg(value.typeName()));
    const auto &items = value.toList();
    const int length = static_cast<int>(items.size());
    int &extent = shape[static_cast<size_t>(depth)];
    // Zero means not yet set. It cannot be a real length here, since computeNumDimensions() has
    // refused empty lists on the path of first elements. In [[1, 2], [3]] the first inner list
    // sets 2 and the second then fails with lengths 2 and 1.
    if (extent == 0)
        extent = length;
    else if (extent != length)
        throw TfLiteArgumentError(QStringLiteral("Mismatched lengths %1 and %2 in dimension %3").arg(extent).arg(length).arg(depth));
    for (const TensorValue &item : items)
        fillShape(item, depth + 1, shape);
}

std::optional<std::vector<int>> getInputShapeIfDifferent(const TensorValue &input, const std::vector<int> &tensorShape)
{
    // Raw bytes have no nesting to compare, so they never ask for a resize.
    if (input.isByteList() || input.isByteBuffer())
        return std::nullopt;
    std::vector<int> shape = computeShapeOf(input);
    if (shape == tensorShape)
        return std::nullopt;
    return shape;
}

void duplicateList(const TensorValue &source, TensorValue &destination)
{
    const std::vector<int> sourceShape = ListShape::shape(source);
    const std::vector<int> destinationShape = ListShape::shape(destination);
    // A value that is no list has the same empty shape as an empty list, so the kinds are checked
    // as well.
    if (!source.isList() || !destination.isList() || sourceShape != destinationShape) {
        throw TfLiteArgumentError(QStringLiteral("Output object shape mismatch, interpreter returned output of shape: %1 while shape of "
                                                 "output provided as argument in run is: %2")
                                      .arg(shapeToString(sourceShape), shapeToString(destinationShape)));
    }
    auto &target = destination.toList();
    const auto &items = source.toList();
    for (size_t i = 0; i < items.size(); ++i)
        target[i] = items[i];
}

} // namespace tolvic
