/*
 * Flattens nested model output into floats and builds zero-filled nested lists, both by recursion
 * over the list levels.
 */
#include "litert/tensor_helpers.h"

#include "litert/litert_errors.h"

namespace tolvic {

namespace {

void flattenInto(const TensorValue &value, std::vector<float> &out)
{
    if (value.isList()) {
        for (const TensorValue &item : value.toList())
            flattenInto(item, out);
    } else if (value.isNumber()) {
        // Integers and reals both arrive as double and are narrowed to float32 here.
        out.push_back(static_cast<float>(value.toNumber()));
    } else {
        throw TfLiteStateError(QStringLiteral("Unexpected output element type: ") + value.typeName());
    }
}

TensorValue zeros(const std::vector<int> &shape, size_t depth)
{
    TensorValue::List level;
    level.reserve(static_cast<size_t>(shape[depth]));
    // The last extent produces numbers and the earlier ones produce lists: [2, 3] gives two lists
    // of three zeros.
    for (int i = 0; i < shape[depth]; ++i)
        level.push_back(depth + 1 == shape.size() ? TensorValue(0.0) : zeros(shape, depth + 1));
    return TensorValue(std::move(level));
}

} // namespace

std::vector<float> flattenDynamicTensor(const TensorValue &output)
{
    std::vector<float> out;
    flattenInto(output, out);
    return out;
}

TensorValue allocTensorShape(const std::vector<int> &shape)
{
    // zeros() reads shape[0] at once, so the empty shape must be answered before it.
    if (shape.empty())
        return TensorValue(TensorValue::List());
    return zeros(shape, 0);
}

TensorValue createNHWCTensor4D(int height, int width)
{
    return allocTensorShape({1, height, width, 3});
}

} // namespace tolvic
