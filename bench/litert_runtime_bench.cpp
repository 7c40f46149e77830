// Inference time of the face models on the runtime, per model, with 1 and 4 threads, without
// and with the accelerated delegate. Models are read from --model_dir=DIR, else from the
// LITERT_MODEL_DIR environment variable, else from assets/models of the source tree; missing
// files are skipped.
#include "tensorflowlite_c.h"
#include "tflite_custom_ops.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const kModels[] = {"face_detection_back.tflite", "face_landmark.tflite",       "iris_landmark.tflite",
                               "mobilefacenet.tflite",       "selfie_segmentation.tflite", "selfie_segmentation_landscape.tflite"};

struct Session {
    TfLiteModel *model = nullptr;
    TfLiteInterpreterOptions *options = nullptr;
    TfLiteDelegate *delegate = nullptr;
    TfLiteInterpreter *interpreter = nullptr;

    ~Session()
    {
        TfLiteInterpreterDelete(interpreter);
        if (delegate != nullptr)
            TfLiteXNNPackDelegateDelete(delegate);
        TfLiteModelDelete(model);
        // Options are kept for the life of the process, as the application does.
    }
};

void runModel(benchmark::State &state, const std::string &path, int threads, bool delegate)
{
    Session s;
    s.model = TfLiteModelCreateFromFile(path.c_str());
    if (s.model == nullptr) {
        state.SkipWithError("model does not load");
        return;
    }
    s.options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(s.options, threads);
    TfLiteInterpreterOptionsAddCustomOp(s.options, "Convolution2DTransposeBias", TfLiteExt_RegisterConvolution2DTransposeBias(), 1, 1);
    if (delegate) {
        TfLiteXNNPackDelegateOptions record = TfLiteXNNPackDelegateOptionsDefault();
        record.num_threads = threads;
        s.delegate = TfLiteXNNPackDelegateCreate(&record);
        TfLiteInterpreterOptionsAddDelegate(s.options, s.delegate);
    }
    s.interpreter = TfLiteInterpreterCreate(s.model, s.options);
    if (s.interpreter == nullptr || TfLiteInterpreterAllocateTensors(s.interpreter) != kTfLiteOk) {
        state.SkipWithError("interpreter could not be built");
        return;
    }
    std::string shape;
    for (int32_t i = 0; i < TfLiteInterpreterGetInputTensorCount(s.interpreter); ++i) {
        TfLiteTensor *t = TfLiteInterpreterGetInputTensor(s.interpreter, i);
        auto *data = static_cast<float *>(TfLiteTensorData(t));
        const size_t n = TfLiteTensorByteSize(t) / sizeof(float);
        for (size_t k = 0; k < n; ++k)
            data[k] = std::sin(0.37f * static_cast<float>(k));
        if (i == 0)
            for (int32_t d = 0; d < TfLiteTensorNumDims(t); ++d)
                shape += (d ? "x" : "") + std::to_string(TfLiteTensorDim(t, d));
    }
    for (auto _ : state) {
        if (TfLiteInterpreterInvoke(s.interpreter) != kTfLiteOk) {
            state.SkipWithError("inference failed");
            return;
        }
    }
    state.SetLabel("input " + shape);
}

std::string modelDir(int &argc, char **argv)
{
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--model_dir=", 12) == 0) {
            dir = argv[i] + 12;
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (dir.empty()) {
        if (const char *env = std::getenv("LITERT_MODEL_DIR"))
            dir = env;
    }
    if (dir.empty())
        dir = std::string(TOLVIC_SOURCE_DIR) + "/assets/models";
    return dir;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = modelDir(argc, argv);
    int registered = 0;
    for (const char *name : kModels) {
        const std::string path = dir + "/" + name;
        if (!std::filesystem::exists(path))
            continue;
        for (bool delegate : {false, true}) {
            for (int threads : {1, 4}) {
                const std::string label = std::string(name) + (delegate ? "/delegate" : "/cpu") + "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(
                    label.c_str(), [path, threads, delegate](benchmark::State &state) { runModel(state, path, threads, delegate); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MinTime(1.0);
                ++registered;
            }
        }
    }
    if (registered == 0) {
        std::fprintf(stderr, "no model files found in %s\n", dir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
