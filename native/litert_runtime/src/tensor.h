#pragma once

#include "tensorflowlite_c.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvic::litert {

enum class Storage {
    Constant, // contents from the model file
    Folded,   // computed once when tensors are allocated (for example dequantized weights)
    Arena,    // planned into the interpreter's arena
    Dynamic,  // string tensors: sized by TfLiteTensorRealloc
};

inline int64_t elementCount(const std::vector<int32_t> &dims)
{
    int64_t n = 1;
    for (int32_t d : dims)
        n *= d;
    return n;
}

} // namespace tolvic::litert

struct TfLiteTensor {
    TfLiteType type = kTfLiteNoType;
    std::vector<int32_t> dims;
    std::string name;
    void *data = nullptr;
    size_t bytes = 0;
    tolvic::litert::Storage storage = tolvic::litert::Storage::Arena;
    std::vector<uint8_t> owned; // Folded and Dynamic contents

    int64_t elements() const { return tolvic::litert::elementCount(dims); }
    int32_t dim(int i) const { return dims[static_cast<size_t>(i)]; }
    int rank() const { return static_cast<int>(dims.size()); }
    const float *f32() const { return static_cast<const float *>(data); }
    float *f32() { return static_cast<float *>(data); }
    bool isConstant() const { return storage == tolvic::litert::Storage::Constant || storage == tolvic::litert::Storage::Folded; }
};
