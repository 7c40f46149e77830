/*
 * Runs whole model files from disk through the runtime, once per file name in the parameter list
 * at the end. One test builds an input image and hands it, with the raw file bytes, to
 * expectMatchesReference; the other creates an interpreter, allocates its tensors and reads its
 * operation count without running inference. Both skip when the file is absent, so a checkout
 * without the models reports skips rather than failures.
 */
#include "runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tolvic::litert;
using namespace tolvic::litert::test;

namespace {

// The application's models (assets/models, or LITERT_MODEL_DIR) run by every mode of the runtime
// against the straightforward reference walk of the same graph, on a smooth synthetic image.
std::filesystem::path modelDir()
{
    // The first source that is set wins: the explicit directory, then a source root from the
    // environment, then the root compiled in as a macro.
    if (const char *dir = std::getenv("LITERT_MODEL_DIR"))
        return dir;
    if (const char *root = std::getenv("TOLVIC_SOURCE_DIR"))
        return std::filesystem::path(root) / "assets" / "models";
    return std::filesystem::path(TOLVIC_SOURCE_DIR) / "assets" / "models";
}

class RealModels : public ::testing::TestWithParam<const char *> {};

TEST_P(RealModels, EveryModeMatchesTheReferenceWalk)
{
    const std::filesystem::path path = modelDir() / GetParam();
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not there";
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto model = load(bytes);
    ASSERT_TRUE(model);
    // Only the first input is sized and filled, so a model listed here must have a single input;
    // the reference walk throws when it finds fewer images than inputs.
    const TensorDesc &input = model->tensors[static_cast<size_t>(model->inputs[0])];
    int64_t n = 1;
    for (int32_t d : input.shape)
        n *= d;
    std::vector<float> image(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        image[static_cast<size_t>(i)] = std::sin(0.013f * static_cast<float>(i)) * std::cos(0.0007f * static_cast<float>(i));
    // Looser than the default tolerance of 2e-5, because float rounding builds up over the many
    // layers of a whole model.
    expectMatchesReference(bytes, {image}, 1e-4);
}

// The work bound that stops hostile files leaves every shipped model room to spare.
TEST_P(RealModels, FitsTheWorkBoundFourTimesOver)
{
    const std::filesystem::path path = modelDir() / GetParam();
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not there";
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto model = load(bytes);
    ASSERT_TRUE(model);
    std::string error;
    auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
    ASSERT_TRUE(interpreter) << error;
    ASSERT_EQ(interpreter->allocateTensors(), kTfLiteOk);
    std::printf("%s: %lld operations per inference\n", GetParam(), static_cast<long long>(interpreter->work()));
    EXPECT_LE(interpreter->work(), kDefaultMaxWork / 4);
}

INSTANTIATE_TEST_SUITE_P(Models, RealModels,
                         ::testing::Values("face_detection_back.tflite", "face_landmark.tflite", "iris_landmark.tflite",
                                           "mobilefacenet.tflite", "selfie_segmentation.tflite", "selfie_segmentation_landscape.tflite"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut at the first dot: "face_landmark.tflite" becomes
                             // "face_landmark".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
