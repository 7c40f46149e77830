#pragma once

#include "kernel.h"
#include "model.h"
#include "tensor.h"
#include "thread_pool.h"

#include <memory>
#include <string>
#include <vector>

struct TfLiteModel {
    std::shared_ptr<const tolvic::litert::ModelData> data;
};

struct TfLiteDelegate {
    int32_t threads = 0;
};

struct TfLiteInterpreterOptions {
    struct CustomOp {
        std::string name;
        TfLiteRegistration registration;
        int32_t minVersion;
        int32_t maxVersion;
    };
    int32_t threads = -1;
    std::vector<CustomOp> customOps;
    std::vector<TfLiteDelegate *> delegates;
};

namespace tolvic::litert {

// The most threads an interpreter runs on.
inline constexpr int kMaxThreads = 8;
inline constexpr int64_t kDefaultMaxWork = int64_t{1} << 31;

struct InterpreterConfig {
    int threads = 1;
    // Set when a delegate takes the graph: activations fold into their producers.
    bool delegated = false;
    // Kernels for the non-delegated path; tests pick the portable ones to compare both.
    const CpuKernels *cpu = nullptr;
    std::vector<TfLiteInterpreterOptions::CustomOp> customOps;
    // Gives every tensor its own memory so that intermediate results stay readable after an
    // inference (tests); off, tensors whose lifetimes do not overlap share memory.
    bool keepIntermediates = false;
    // The most memory an interpreter plans for its tensors (arena and constants computed at
    // allocation); a model that needs more fails to allocate.
    size_t maxMemoryBytes = size_t{1} << 30;
    // The most work one inference may take (multiply-adds or element steps, estimated from the
    // shapes, constants computed at allocation included); a model that needs more fails to
    // allocate instead of running for minutes. The largest shipped model (mobilefacenet) needs
    // about 2^28.
    int64_t maxWork = kDefaultMaxWork;
};

InterpreterConfig configFromOptions(const TfLiteInterpreterOptions *options);

// The delegate's rewrite of a graph, in two steps:
// - relu(t) + c * (t - abs(t)), the way some converters write a parametric ReLU, becomes one
//   PRELU with slope 2c (a new constant);
// - an activation operator (RELU, RELU6, RELU_N1_TO_1) whose input is read by nothing else and
//   comes from an operator with an unused fused-activation slot becomes that slot.
// Each saves passes over tensors; the results are the same numbers.
struct DelegateGraph {
    std::vector<OpDesc> ops;
    // New constant tensors, numbered after the model's: shape and values.
    std::vector<std::pair<std::vector<int32_t>, std::vector<float>>> constants;
};
DelegateGraph rewriteForDelegate(const ModelData &model);

// Arena offsets for buffers with known lifetimes (first and last operator that touches them):
// buffers whose lifetimes overlap never share bytes; the others may.
struct ArenaRequest {
    size_t bytes;
    int first;
    int last;
};
// Returns the arena size; offsets[i] is where request i lives (aligned to kArenaAlignment).
inline constexpr size_t kArenaAlignment = 64;
size_t planArena(const std::vector<ArenaRequest> &requests, std::vector<size_t> &offsets);

class Interpreter {
public:
    static std::unique_ptr<Interpreter> create(std::shared_ptr<const ModelData> model, const InterpreterConfig &config, std::string &error);
    ~Interpreter();

    int inputCount() const { return static_cast<int>(m_model->inputs.size()); }
    int outputCount() const { return static_cast<int>(m_model->outputs.size()); }
    TfLiteTensor *inputTensor(int index);
    TfLiteTensor *outputTensor(int index);

    TfLiteStatus resizeInput(int index, const int32_t *dims, int count);
    TfLiteStatus allocateTensors();
    TfLiteStatus invoke();
    // When set, invoke() adds each operator's wall time in seconds to (*perOp)[operator].
    void setProfile(std::vector<double> *perOp) { m_profile = perOp; }

    // Any tensor by its index in the model (tests look at intermediate results).
    int tensorCount() const { return static_cast<int>(m_tensors.size()); }
    TfLiteTensor *tensor(int index) { return &m_tensors[static_cast<size_t>(index)]; }

    bool allocated() const { return m_allocated; }
    size_t arenaBytes() const { return m_arenaSize; }
    // The estimated work of one inference, known after allocation.
    int64_t work() const { return m_work; }
    int threads() const { return m_pool ? m_pool->threads() : 1; }

private:
    Interpreter() = default;
    TfLiteStatus failAllocation(const std::string &message);

    std::shared_ptr<const ModelData> m_model;
    InterpreterConfig m_config;
    // The operators as run: the model's, or with activations folded into their producers.
    std::vector<OpDesc> m_ops;
    std::vector<TfLiteTensor> m_tensors;
    std::vector<std::unique_ptr<Kernel>> m_kernels;
    std::vector<char> m_folded; // per operator: computed once at allocation
    std::unique_ptr<ThreadPool> m_pool;
    const CpuKernels *m_cpu = nullptr;
    std::unique_ptr<uint8_t[]> m_arena;
    size_t m_arenaSize = 0;
    size_t m_foldedBytes = 0;
    int64_t m_work = 0;
    bool m_allocated = false;
    std::vector<double> *m_profile = nullptr;
};

} // namespace tolvic::litert

struct TfLiteInterpreter {
    std::unique_ptr<tolvic::litert::Interpreter> impl;
};
