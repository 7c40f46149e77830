#pragma once

#include "litert/tensor_value.h"

#include <optional>
#include <vector>

namespace tolvic {

// Helpers that compare and copy nested lists by shape.

// The product of the extents (1 for no extents).
int64_t computeNumElements(const std::vector<int> &shape);

// 0 for anything that is not a list; an empty list fails with "Array lengths cannot be 0.";
// otherwise 1 plus the count of its first element.
int computeNumDimensions(const TensorValue &value);

// The value's shape, every list at a depth checked against the first list met there.
std::vector<int> computeShapeOf(const TensorValue &value);

// Sets the extents of `shape` from depth `depth` down; fails with "Mismatched lengths ..." on a
// ragged list.
void fillShape(const TensorValue &value, int depth, std::vector<int> &shape);

// Nothing for an input given as bytes; otherwise the input's shape when it differs from the
// tensor's, else nothing.
std::optional<std::vector<int>> getInputShapeIfDifferent(const TensorValue &input, const std::vector<int> &tensorShape);

// Replaces the destination's top-level elements by the source's; the shapes must be equal.
void duplicateList(const TensorValue &source, TensorValue &destination);

} // namespace tolvic
