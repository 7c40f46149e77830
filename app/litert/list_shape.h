#pragma once

#include "litert/tensor_value.h"

#include <vector>

namespace tolvic {

// Operations on any list value.
class ListShape {
public:
    // The kinds of element that flatten() and reshape() collect.
    enum class ElementKind { integer, real, text };

    // Starting at the value, while the current value is a list: its length, then into its first
    // element. A value that is no list, and an empty list, have the empty shape.
    static std::vector<int> shape(const TensorValue &list);
    // The product of shape() (1 for the empty shape).
    static int64_t computeNumElements(const TensorValue &list);
    // Nested lists of `shape` over the elements of `kind`, in row-major order; fails with
    // "Total elements mismatch expected: ..." when the counts differ.
    static TensorValue reshape(const TensorValue &list, const std::vector<int> &shape, ElementKind kind);
    // Every element of `kind`, depth first and in order; other elements are skipped.
    static TensorValue::List flatten(const TensorValue &list, ElementKind kind);
};

} // namespace tolvic
