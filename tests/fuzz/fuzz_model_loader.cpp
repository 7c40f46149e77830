#include "interpreter.h"
#include "model.h"
#include "tflite_custom_ops.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds arbitrary bytes to the model loader. A file that loads is also given to an interpreter,
// allocated and run on zeros, so that shapes the loader let through are exercised by the
// operators: every step may fail with an error, none may crash or touch memory it does not own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace tolvic::litert;
    static const bool quiet = [] {
        setErrorSink([](const char *) {});
        return true;
    }();
    (void)quiet;
    std::string error;
    auto model = loadModel(data, size, error);
    if (!model) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    InterpreterConfig config;
    // One thread and a small memory cap keep each run short: large but valid graphs are refused
    // at allocation, running them would only slow the search down.
    config.threads = 1;
    config.maxMemoryBytes = 4u << 20;
    // Likewise for work: a few hundred bytes can ask for hours of it (a pooling window as large
    // as its input); the bound stops such a model at allocation, as the default one does later.
    config.maxWork = int64_t{1} << 24;
    config.customOps.push_back({"Convolution2DTransposeBias", *TfLiteExt_RegisterConvolution2DTransposeBias(), 1, 1});
    auto interpreter = Interpreter::create(model, config, error);
    if (!interpreter)
        return 0;
    if (interpreter->allocateTensors() != kTfLiteOk)
        return 0;
    interpreter->invoke();
    return 0;
}
