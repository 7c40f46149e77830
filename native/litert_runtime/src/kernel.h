#pragma once

#include "cpu_kernels.h"
#include "model.h"
#include "tensor.h"
#include "thread_pool.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tolvic::litert {

struct RunContext {
    ThreadPool *pool;
    const CpuKernels *cpu;
};

// One operator of an interpreter. `prepare` runs whenever tensors are allocated: it checks the
// inputs' types and shapes and sets the outputs' shapes; `run` computes the outputs and may not
// allocate. Checks happen in `prepare` only, so `run` trusts what it finds.
class Kernel {
public:
    virtual ~Kernel() = default;

    // Returns an empty text on success, else what is wrong.
    virtual std::string prepare(int threads) = 0;
    // Bytes of scratch memory `run` needs, known after `prepare`.
    virtual size_t scratchBytes() const { return 0; }
    // What one `run` costs, known after `prepare`: multiply-adds (or, for operators without
    // any, element steps), an upper estimate from the shapes. Element-wise operators cost their
    // output elements.
    virtual int64_t work() const;
    virtual TfLiteStatus run(const RunContext &ctx) = 0;
    // Whether the operator may be computed once at allocation when all its inputs are constant.
    virtual bool foldable() const { return true; }

    const OpDesc *desc = nullptr;
    std::vector<TfLiteTensor *> in; // null for an omitted optional input
    std::vector<TfLiteTensor *> out;
    void *scratch = nullptr;

protected:
    TfLiteTensor *input(size_t i) const { return i < in.size() ? in[i] : nullptr; }
};

// a * b for work estimates, held at INT64_MAX instead of overflowing (factors are not negative).
int64_t saturatingProduct(std::initializer_list<int64_t> factors);

std::unique_ptr<Kernel> createBuiltinKernel(const OpDesc &desc);
std::unique_ptr<Kernel> createCustomKernel(const OpDesc &desc, const TfLiteRegistration &registration);

// Output extent of a convolution or pooling window along one axis, with the padding before it.
bool windowOutput(Padding padding, int in, int kernel, int stride, int dilation, int &out, int &padBefore);

void activationRange(Activation activation, float &lo, float &hi);

} // namespace tolvic::litert
