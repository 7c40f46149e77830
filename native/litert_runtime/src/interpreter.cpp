/*
 * Turns a parsed model into something that runs: the operator list is optionally rewritten for a
 * delegate, each operator gets a kernel wired to its tensors, memory is planned, and the kernels
 * run in list order. Callers go through create, then resizeInput where needed, then
 * allocateTensors, then invoke. Kernels refer to tensors and operator descriptions by address, so
 * the vectors holding those keep their size after create. A resize or a failed allocation clears
 * m_allocated, and invoke refuses to run until allocation succeeds again.
 */
#include "interpreter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

namespace tolvic::litert {

// Copies what an interpreter needs out of the C options. Null options give the default config, and
// with several delegates only the last one added counts.
InterpreterConfig configFromOptions(const TfLiteInterpreterOptions *options)
{
    InterpreterConfig config;
    if (options == nullptr)
        return config;
    config.threads = options->threads;
    config.customOps = options->customOps;
    if (!options->delegates.empty()) {
        const TfLiteDelegate *delegate = options->delegates.back();
        config.delegated = true;
        // The delegate runs on its own thread count; 0 or less leaves the options' count.
        if (delegate->threads > 0)
            config.threads = delegate->threads;
    }
    return config;
}

// Assigns each request an offset so that requests with overlapping lifetimes never share bytes,
// and returns the total size. Large requests are placed first, each in the lowest gap that fits.
// Were the alignment 64, requests of 100 bytes for operators 0-1, 80 for 1-2 and 60 for 2-3 would
// go to 0, 128 and 0, for a total of 256.
size_t planArena(const std::vector<ArenaRequest> &requests, std::vector<size_t> &offsets)
{
    auto aligned = [](size_t n) { return (n + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; };
    std::vector<size_t> order(requests.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return requests[a].bytes > requests[b].bytes; });
    offsets.assign(requests.size(), 0);
    struct Placed {
        size_t offset, bytes;
        int first, last;
    };
    std::vector<Placed> placed;
    std::vector<const Placed *> live;
    size_t total = 0;
    for (size_t index : order) {
        const ArenaRequest &r = requests[index];
        live.clear();
        // Both ends of a lifetime are inclusive, so two requests that meet at a single operator
        // count as overlapping. An operator's input and output therefore stay apart.
        for (const Placed &p : placed)
            if (p.first <= r.last && r.first <= p.last)
                live.push_back(&p);
        std::sort(live.begin(), live.end(), [](const Placed *a, const Placed *b) { return a->offset < b->offset; });
        size_t candidate = 0;
        for (const Placed *p : live) {
            if (candidate + r.bytes <= p->offset)
                break;
            // Live blocks may overlap each other in the arena when their own lifetimes are
            // disjoint. The maximum keeps the candidate from moving back into a long block after a
            // shorter one that starts later but ends sooner.
            candidate = std::max(candidate, aligned(p->offset + p->bytes));
        }
        offsets[index] = candidate;
        placed.push_back({candidate, r.bytes, r.first, r.last});
        total = std::max(total, aligned(candidate + r.bytes));
    }
    return total;
}

namespace {

// Per tensor: how many operator inputs read it, and the position of the operator that writes it,
// or -1 when no operator does.
struct Usage {
    std::vector<int> readers, producer;
};

Usage usageOf(const ModelData &model, const std::vector<OpDesc> &ops, size_t tensorCount)
{
    Usage u{std::vector<int>(tensorCount, 0), std::vector<int>(tensorCount, -1)};
    for (size_t i = 0; i < ops.size(); ++i) {
        for (int t : ops[i].inputs)
            if (t >= 0)
                ++u.readers[static_cast<size_t>(t)];
        for (int t : ops[i].outputs)
            u.producer[static_cast<size_t>(t)] = static_cast<int>(i);
    }
    // A graph output counts as a reader that no rewrite may take away.
    for (int t : model.outputs)
        u.readers[static_cast<size_t>(t)] += 2;
    return u;
}

// Moves the surviving operators out in their old order. The source list is left with moved-from
// entries, so callers assign the result back to it.
std::vector<OpDesc> withoutRemoved(std::vector<OpDesc> &ops, const std::vector<char> &removed)
{
    std::vector<OpDesc> kept;
    for (size_t i = 0; i < ops.size(); ++i)
        if (!removed[i])
            kept.push_back(std::move(ops[i]));
    return kept;
}

// relu(t) + c * (t - abs(t)) is t for t >= 0 and 2c * t below: a PRELU with slope 2c.
void fusePreluPatterns(const ModelData &model, std::vector<OpDesc> &ops, DelegateGraph &graph)
{
    const size_t tensorCount = model.tensors.size();
    Usage u = usageOf(model, ops, tensorCount);
    std::vector<char> removed(ops.size(), 0);
    // Gives the position of the operator writing t only if a fusion may swallow it: right kind,
    // still present, no activation of its own, a single output, and no other reader of t.
    // Otherwise the answer is -1, because removing it would lose a value or a clamp that something
    // else depends on.
    auto producerOf = [&](int t, OpKind kind) -> int {
        if (t < 0)
            return -1;
        const int p = u.producer[static_cast<size_t>(t)];
        if (p < 0 || removed[static_cast<size_t>(p)] || ops[static_cast<size_t>(p)].kind != kind
            || ops[static_cast<size_t>(p)].options.activation != Activation::None || ops[static_cast<size_t>(p)].outputs.size() != 1
            || u.readers[static_cast<size_t>(t)] != 1)
            return -1;
        return p;
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        OpDesc &add = ops[i];
        if (add.kind != OpKind::Add || add.options.activation != Activation::None || add.inputs.size() != 2)
            continue;
        // Addition and multiplication commute, so both operand orders are tried, here and for the
        // multiplication below. The subtraction is checked in one order only, since abs(t) - t is
        // a different function.
        for (int order = 0; order < 2; ++order) {
            const int relu = producerOf(add.inputs[static_cast<size_t>(order)], OpKind::Relu);
            const int mul = producerOf(add.inputs[static_cast<size_t>(1 - order)], OpKind::Mul);
            if (relu < 0 || mul < 0 || ops[static_cast<size_t>(mul)].inputs.size() != 2)
                continue;
            const int t = ops[static_cast<size_t>(relu)].inputs[0];
            int sub = -1, constant = -1;
            for (int k = 0; k < 2; ++k) {
                const int in = ops[static_cast<size_t>(mul)].inputs[static_cast<size_t>(k)];
                const int other = ops[static_cast<size_t>(mul)].inputs[static_cast<size_t>(1 - k)];
                if (in >= 0 && other >= 0 && producerOf(in, OpKind::Sub) >= 0 && model.tensors[static_cast<size_t>(other)].data
                    && model.tensors[static_cast<size_t>(other)].type == kTfLiteFloat32) {
                    sub = producerOf(in, OpKind::Sub);
                    constant = other;
                }
            }
            if (sub < 0 || t < 0 || ops[static_cast<size_t>(sub)].inputs.size() != 2 || ops[static_cast<size_t>(sub)].inputs[0] != t)
                continue;
            const int abs = producerOf(ops[static_cast<size_t>(sub)].inputs[1], OpKind::Abs);
            if (abs < 0 || ops[static_cast<size_t>(abs)].inputs[0] != t || u.readers[static_cast<size_t>(t)] != 3
                || model.tensors[static_cast<size_t>(t)].type != kTfLiteFloat32)
                continue;
            const TensorDesc &c = model.tensors[static_cast<size_t>(constant)];
            // For c = 0.125 and t = -4, the separate operators give 0 + 0.125 * (-4 - 4) = -1, and
            // the doubled slope gives 0.25 * -4 = -1 too.
            std::vector<float> slope(c.size / sizeof(float));
            std::memcpy(slope.data(), c.data, c.size);
            for (float &v : slope)
                v *= 2.0f;
            graph.constants.push_back({c.shape, std::move(slope)});
            // New constants are numbered after the model's tensors, in creation order.
            // Interpreter::create appends them in the same order, which makes this index valid
            // there.
            const int alpha = static_cast<int>(tensorCount + graph.constants.size() - 1);
            OpDesc prelu;
            prelu.kind = OpKind::Prelu;
            prelu.inputs = {t, alpha};
            prelu.outputs = add.outputs;
            // Taking over the addition's place and output tensor means later operators need no
            // change, and t is already computed at this point in the list.
            add = std::move(prelu);
            for (int gone : {relu, mul, sub, abs})
                removed[static_cast<size_t>(gone)] = 1;
            // add now holds the PRELU, so the other operand order must not be tested against it.
            break;
        }
    }
    ops = withoutRemoved(ops, removed);
}

// Folds a separate RELU, RELU6 or RELU_N1_TO_1 into the activation slot of the operator that
// produces its input. tensorCount includes the constants made by the PRELU step, because the
// operator list already refers to them.
void fuseActivations(const ModelData &model, std::vector<OpDesc> &ops, size_t tensorCount)
{
    Usage u = usageOf(model, ops, tensorCount);
    std::vector<char> removed(ops.size(), 0);
    for (size_t i = 0; i < ops.size(); ++i) {
        OpDesc &act = ops[i];
        Activation activation;
        if (act.kind == OpKind::Relu)
            activation = Activation::Relu;
        else if (act.kind == OpKind::Relu6)
            activation = Activation::Relu6;
        else if (act.kind == OpKind::ReluN1To1)
            activation = Activation::ReluN1To1;
        else
            continue;
        if (act.inputs.size() != 1 || act.outputs.size() != 1 || act.inputs[0] < 0)
            continue;
        const int t = act.inputs[0];
        const int p = u.producer[static_cast<size_t>(t)];
        // Another reader, or the graph's caller, would need the value before clamping, so the
        // input must have exactly one reader.
        if (p < 0 || u.readers[static_cast<size_t>(t)] != 1 || removed[static_cast<size_t>(p)])
            continue;
        OpDesc &prod = ops[static_cast<size_t>(p)];
        const bool slot = prod.kind == OpKind::Conv2D || prod.kind == OpKind::DepthwiseConv2D || prod.kind == OpKind::Add
                          || prod.kind == OpKind::Sub || prod.kind == OpKind::Mul || prod.kind == OpKind::AveragePool2D
                          || prod.kind == OpKind::MaxPool2D;
        // A producer that already clamps keeps its activation, and the second one stays an
        // operator of its own. The index test comes before the type lookup because model.tensors
        // does not contain the PRELU constants.
        if (!slot || prod.outputs.size() != 1 || prod.options.activation != Activation::None
            || static_cast<size_t>(t) >= model.tensors.size() || model.tensors[static_cast<size_t>(t)].type != kTfLiteFloat32)
            continue;
        // The producer clamps and writes straight into the activation's output.
        prod.options.activation = activation;
        prod.outputs[0] = act.outputs[0];
        // Keeps the producer table true for the next activation in a chain: after conv, relu,
        // relu6, the relu6 finds the conv, sees its slot taken and is left alone.
        u.producer[static_cast<size_t>(act.outputs[0])] = p;
        removed[i] = 1;
    }
    ops = withoutRemoved(ops, removed);
}

} // namespace

// Works on a copy of the operator list, so the model can be shared with other interpreters. PRELU
// patterns go first: an addition that had already absorbed a following activation would no longer
// match.
DelegateGraph rewriteForDelegate(const ModelData &model)
{
    DelegateGraph graph;
    graph.ops = model.ops;
    fusePreluPatterns(model, graph.ops, graph);
    fuseActivations(model, graph.ops, model.tensors.size() + graph.constants.size());
    return graph;
}

// Builds the tensors, operators and kernels, but gives arena tensors no memory yet. Returns null
// and fills error when a custom operator has no matching registration.
std::unique_ptr<Interpreter> Interpreter::create(std::shared_ptr<const ModelData> model, const InterpreterConfig &config,
                                                 std::string &error)
{
    std::unique_ptr<Interpreter> self(new Interpreter());
    self->m_model = std::move(model);
    self->m_config = config;
    const ModelData &m = *self->m_model;
    self->m_tensors.resize(m.tensors.size());
    for (size_t i = 0; i < m.tensors.size(); ++i) {
        const TensorDesc &d = m.tensors[i];
        TfLiteTensor &t = self->m_tensors[i];
        t.type = d.type;
        t.dims = d.shape;
        t.name = d.name;
        if (d.data != nullptr) {
            t.storage = Storage::Constant;
            // Constants are never written: kernels read them through const pointers only.
            t.data = const_cast<uint8_t *>(d.data);
            t.bytes = d.size;
        } else {
            t.storage = d.type == kTfLiteString ? Storage::Dynamic : Storage::Arena;
        }
    }
    DelegateGraph rewritten;
    if (config.delegated)
        rewritten = rewriteForDelegate(m);
    else
        rewritten.ops = m.ops;
    self->m_ops = std::move(rewritten.ops);
    // Constants the rewrite made (PRELU slopes) follow the model's tensors.
    for (auto &[shape, values] : rewritten.constants) {
        TfLiteTensor &t = self->m_tensors.emplace_back();
        t.type = kTfLiteFloat32;
        t.dims = shape;
        t.name = "delegate_constant";
        t.storage = Storage::Folded;
        t.bytes = values.size() * sizeof(float);
        t.owned.resize(t.bytes);
        std::memcpy(t.owned.data(), values.data(), t.bytes);
        t.data = t.owned.data();
    }
    // From here on kernels hold addresses into m_tensors and m_ops, so the tensors, including the
    // appended ones, must all exist already.
    for (size_t i = 0; i < self->m_ops.size(); ++i) {
        const OpDesc &op = self->m_ops[i];
        std::unique_ptr<Kernel> kernel;
        if (op.kind == OpKind::Custom) {
            const TfLiteInterpreterOptions::CustomOp *found = nullptr;
            for (const auto &c : config.customOps)
                if (c.name == op.customName && op.version >= c.minVersion && op.version <= c.maxVersion)
                    found = &c;
            if (found == nullptr) {
                error = "operator " + std::to_string(i) + ": custom operator \"" + op.customName + "\" version "
                        + std::to_string(op.version) + " is not registered";
                return nullptr;
            }
            kernel = createCustomKernel(op, found->registration);
        } else {
            kernel = createBuiltinKernel(op);
        }
        kernel->desc = &op;
        // A negative index marks an omitted input; the null keeps later inputs at their positions.
        for (int index : op.inputs)
            kernel->in.push_back(index >= 0 ? &self->m_tensors[static_cast<size_t>(index)] : nullptr);
        for (int index : op.outputs)
            kernel->out.push_back(&self->m_tensors[static_cast<size_t>(index)]);
        self->m_kernels.push_back(std::move(kernel));
    }
    // One flag per operator, set once its constant outputs are computed. allocateTensors does not
    // reset it, so later allocations skip that work.
    self->m_folded.assign(self->m_ops.size(), 0);
    const int threads = std::clamp(config.threads, 1, kMaxThreads);
    self->m_pool = std::make_unique<ThreadPool>(threads);
    self->m_cpu = config.cpu != nullptr ? config.cpu : &bestCpuKernels();
    return self;
}

Interpreter::~Interpreter()
{
    // Kernels (custom ones release their state) go before the tensors they point at.
    m_kernels.clear();
}

TfLiteTensor *Interpreter::inputTensor(int index)
{
    if (index < 0 || index >= inputCount())
        return nullptr;
    return &m_tensors[static_cast<size_t>(m_model->inputs[static_cast<size_t>(index)])];
}

TfLiteTensor *Interpreter::outputTensor(int index)
{
    if (index < 0 || index >= outputCount())
        return nullptr;
    return &m_tensors[static_cast<size_t>(m_model->outputs[static_cast<size_t>(index)])];
}

// Checks the new shape fully before storing it, so a refused call leaves the tensor and the
// current allocation usable. A zero dimension is accepted and makes the tensor empty; a count of 0
// makes it a scalar.
TfLiteStatus Interpreter::resizeInput(int index, const int32_t *dims, int count)
{
    TfLiteTensor *t = inputTensor(index);
    if (t == nullptr) {
        reportError("resize: input index " + std::to_string(index) + " out of range");
        return kTfLiteError;
    }
    if (count < 0 || count > kMaxDims || (count > 0 && dims == nullptr)) {
        reportError("resize: invalid number of dimensions");
        return kTfLiteError;
    }
    int64_t elements = 1;
    for (int i = 0; i < count; ++i) {
        if (dims[i] < 0) {
            reportError("resize: negative dimension");
            return kTfLiteError;
        }
        elements *= dims[i];
        if (elements > kMaxTensorElements) {
            reportError("resize: too many elements");
            return kTfLiteError;
        }
    }
    t->dims.assign(dims, dims + count);
    m_allocated = false;
    return kTfLiteOk;
}

// Clears the arena tensors' pointers and sizes, so nobody reads memory laid out for an earlier
// shape. Constant and folded tensors keep their data.
TfLiteStatus Interpreter::failAllocation(const std::string &message)
{
    for (TfLiteTensor &t : m_tensors) {
        if (t.storage == Storage::Arena) {
            t.data = nullptr;
            t.bytes = 0;
        }
    }
    m_allocated = false;
    reportError(message);
    return kTfLiteError;
}

// Prepares the operators, computes constant ones, works out how long each tensor is needed, then
// lays out one shared arena. It must run again after a resize. Input contents do not survive,
// because the arena is zeroed, so inputs are written after this call.
TfLiteStatus Interpreter::allocateTensors()
{
    m_allocated = false;
    const int threads = m_pool->threads();
    const RunContext ctx{m_pool.get(), m_cpu};
    const size_t opCount = m_kernels.size();
    std::vector<ArenaRequest> requests;
    std::vector<TfLiteTensor *> owners; // null for an operator's scratch
    std::vector<size_t> scratchOp;
    m_work = 0;
    for (size_t i = 0; i < opCount; ++i) {
        if (m_folded[i])
            continue;
        Kernel &k = *m_kernels[i];
        const std::string where = "operator " + std::to_string(i) + " ";
        if (std::string e = k.prepare(threads); !e.empty())
            return failAllocation(where + e);
        const int64_t work = k.work();
        // Saturates instead of adding, so the sum cannot overflow: with a limit of 100 and 70
        // used, a further 40 exceeds the remaining 30 and m_work becomes 101, which the next test
        // refuses.
        m_work = work > m_config.maxWork - m_work ? m_config.maxWork + 1 : m_work + work;
        if (m_work > m_config.maxWork)
            return failAllocation(where + "takes the model's work past the allowed " + std::to_string(m_config.maxWork) + " operations");
        for (TfLiteTensor *t : k.out)
            if (elementSize(t->type) == 0 || t->type == kTfLiteString)
                return failAllocation(where + "produces an unsupported element type");
        bool constant = k.foldable();
        for (TfLiteTensor *t : k.in)
            if (t != nullptr && !t->isConstant())
                constant = false;
        if (!constant)
            continue;
        // All inputs are constant: compute the outputs once, now, and keep them.
        for (TfLiteTensor *t : k.out) {
            t->bytes = static_cast<size_t>(t->elements()) * elementSize(t->type);
            m_foldedBytes += t->bytes;
            if (m_foldedBytes > m_config.maxMemoryBytes)
                return failAllocation(where + "needs more memory than allowed");
            t->storage = Storage::Folded;
            t->owned.assign(t->bytes + kArenaAlignment, 0);
            uint8_t *base = t->owned.data();
            // Moves forward to the next aligned address within the spare kArenaAlignment bytes. At
            // an alignment of 64, an address 16 past a boundary moves by 48; the outer modulo
            // turns a full step of 64 into 0 for one already aligned.
            t->data = base + (kArenaAlignment - reinterpret_cast<uintptr_t>(base) % kArenaAlignment) % kArenaAlignment;
        }
        std::vector<uint8_t> scratch(k.scratchBytes() + kArenaAlignment);
        uint8_t *base = scratch.data();
        k.scratch = base + (kArenaAlignment - reinterpret_cast<uintptr_t>(base) % kArenaAlignment) % kArenaAlignment;
        const TfLiteStatus status = k.run(ctx);
        // The temporary buffer ends with this iteration, so the kernel must not keep its address.
        k.scratch = nullptr;
        if (status != kTfLiteOk)
            return failAllocation(where + "failed while computing constants");
        m_folded[i] = 1;
    }
    // Lifetimes in operator positions; graph outputs last to the end.
    const int end = static_cast<int>(opCount);
    std::vector<int> first(m_tensors.size(), -2), last(m_tensors.size(), -2);
    // Widens a tensor's lifetime to include the given operator position; -2 means not used so far.
    // A tensor written by operator 2 and read by 3 and 5 ends as 2..5, so one first written by
    // operator 6 may take its bytes.
    auto touch = [&](const TfLiteTensor *t, int at) {
        const size_t index = static_cast<size_t>(t - m_tensors.data());
        if (first[index] == -2 || at < first[index])
            first[index] = at;
        last[index] = std::max(last[index], at);
    };
    // Inputs are written by the caller, who may invoke again without writing them: they keep
    // their memory from the start to the end.
    for (int index : m_model->inputs) {
        touch(&m_tensors[static_cast<size_t>(index)], 0);
        touch(&m_tensors[static_cast<size_t>(index)], end);
    }
    for (int index : m_model->outputs)
        touch(&m_tensors[static_cast<size_t>(index)], end);
    for (size_t i = 0; i < opCount; ++i) {
        if (m_folded[i])
            continue;
        for (const TfLiteTensor *t : m_kernels[i]->in)
            if (t != nullptr)
                touch(t, static_cast<int>(i));
        for (const TfLiteTensor *t : m_kernels[i]->out)
            touch(t, static_cast<int>(i));
    }
    for (size_t i = 0; i < m_tensors.size(); ++i) {
        TfLiteTensor &t = m_tensors[i];
        if (t.storage != Storage::Arena)
            continue;
        t.data = nullptr;
        t.bytes = static_cast<size_t>(t.elements()) * elementSize(t.type);
        // Nothing uses this tensor, for example the former output of a convolution that now writes
        // into its fused activation's output, so it gets no memory.
        if (first[i] == -2)
            continue;
        // Intermediates stay readable after a run only if nothing overwrites them, so here each
        // tensor lives from start to end. The minimum of one byte gives empty tensors a non-null
        // address.
        if (m_config.keepIntermediates)
            requests.push_back({std::max<size_t>(t.bytes, 1), 0, end});
        else
            requests.push_back({std::max<size_t>(t.bytes, 1), first[i], last[i]});
        owners.push_back(&t);
        scratchOp.push_back(0);
    }
    // Scratch is needed only while its own operator runs, so it can share bytes with tensors that
    // are not alive at that position. requests, owners and scratchOp grow together, because the
    // final loop reads them by the same index.
    for (size_t i = 0; i < opCount; ++i) {
        m_kernels[i]->scratch = nullptr;
        if (m_folded[i] || m_kernels[i]->scratchBytes() == 0)
            continue;
        requests.push_back({m_kernels[i]->scratchBytes(), static_cast<int>(i), static_cast<int>(i)});
        owners.push_back(nullptr);
        scratchOp.push_back(i);
    }
    std::vector<size_t> offsets;
    const size_t size = planArena(requests, offsets);
    if (size + m_foldedBytes > m_config.maxMemoryBytes)
        return failAllocation("the model needs " + std::to_string(size + m_foldedBytes) + " bytes, more than allowed");
    // An unchanged size reuses the buffer. The null test also covers an earlier allocation that
    // failed, where m_arenaSize still holds the old size.
    if (size != m_arenaSize || !m_arena) {
        m_arena.reset(new (std::nothrow) uint8_t[size + kArenaAlignment]);
        if (!m_arena)
            return failAllocation("cannot allocate " + std::to_string(size) + " bytes");
        m_arenaSize = size;
    }
    uint8_t *base = m_arena.get();
    base += (kArenaAlignment - reinterpret_cast<uintptr_t>(base) % kArenaAlignment) % kArenaAlignment;
    // Outputs read before the first inference read zeros.
    std::memset(base, 0, size);
    for (size_t r = 0; r < requests.size(); ++r) {
        if (owners[r] != nullptr)
            owners[r]->data = base + offsets[r];
        else
            m_kernels[scratchOp[r]]->scratch = base + offsets[r];
    }
    m_allocated = true;
    return kTfLiteOk;
}

// Runs the kernels in order, skipping folded ones, and stops at the first failure; outputs of
// later operators then keep whatever they held.
TfLiteStatus Interpreter::invoke()
{
    if (!m_allocated) {
        reportError("invoke: tensors are not allocated");
        return kTfLiteError;
    }
    const RunContext ctx{m_pool.get(), m_cpu};
    for (size_t i = 0; i < m_kernels.size(); ++i) {
        if (m_folded[i])
            continue;
        const auto start = m_profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const TfLiteStatus status = m_kernels[i]->run(ctx);
        if (m_profile) {
            // The first profiled run sizes the vector; later runs add to the same totals.
            m_profile->resize(m_kernels.size(), 0.0);
            (*m_profile)[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        if (status != kTfLiteOk) {
            const OpDesc &op = *m_kernels[i]->desc;
            reportError("operator " + std::to_string(i) + " ("
                        + (op.kind == OpKind::Custom ? op.customName : std::string(opKindName(op.kind))) + ") failed");
            return kTfLiteError;
        }
    }
    return kTfLiteOk;
}

} // namespace tolvic::litert
