#pragma once

#include "litert/tensor_value.h"

#include <vector>

namespace tolvic {

// Every number of a model output, in row-major order, as float32: lists are descended depth first
// and any element that is no number fails with "Unexpected output element type: ...".
std::vector<float> flattenDynamicTensor(const TensorValue &output);

// Nested lists of the given shape filled with 0.0; the empty shape gives an empty list.
TensorValue allocTensorShape(const std::vector<int> &shape);

// The zero-filled [1, height, width, 3] input of an image model.
TensorValue createNHWCTensor4D(int height, int width);

} // namespace tolvic
