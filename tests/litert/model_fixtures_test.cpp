// Every face model loads in the inference library and matches the reference runtime's outputs on
// the committed fixtures, with 1 and 4 threads, with and without the delegate.
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/reference_fixture.h"
#include "litert/tensor_float32_views.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cmath>
#include <iostream>

using namespace tolvic;
using namespace tolvic::test;

namespace {

// Largest accepted |ours - reference| per output: `relative` times the output's range (max - min of
// the reference values, at least 1). Differences come only from the order of float additions:
// measured here they stay below 5e-6 of the range for the first four models. The segmentation
// models end in a sigmoid over logits of up to +-900, so their outputs (range 1) differ by up to
// about 1.1e-4 where a logit is near 0.
struct ModelTolerance {
    const char *file;
    double relative;
    bool customOperation;
};

struct RunConfig {
    int threads;
    bool delegate;
};

const RunConfig kConfigs[] = {{1, false}, {4, false}, {1, true}, {4, true}};

void expectMatchesReference(const ModelTolerance &model)
{
    const QString file = QString::fromLatin1(model.file);
    QFile modelFile(modelPath(file));
    ASSERT_TRUE(modelFile.open(QIODevice::ReadOnly)) << modelPath(file).toStdString();
    const QByteArray bytes = modelFile.readAll();
    const QStringList fixtures = fixturesOf(file);
    ASSERT_GE(fixtures.size(), 2) << "fixtures of " << model.file;

    for (const RunConfig &run : kConfigs) {
        SCOPED_TRACE(std::to_string(run.threads) + (run.delegate ? " threads, delegate" : " threads, no delegate"));
        PerformanceConfig config;
        config.mode = run.delegate ? PerformanceMode::xnnpack : PerformanceMode::disabled;
        config.numThreads = run.threads;
        auto [options, delegate] = InterpreterFactory::create(config, model.customOperation);
        EXPECT_EQ(delegate != nullptr, run.delegate);
        std::unique_ptr<Interpreter> interpreter = Interpreter::fromBuffer(bytes, &options);

        for (const QString &fixtureFile : fixtures) {
            SCOPED_TRACE(fixtureFile.toStdString());
            const ReferenceFixture fixture = ReferenceFixture::load(fixturePath(fixtureFile));
            ASSERT_EQ(fixture.inputs.size(), 1u);
            ASSERT_EQ(interpreter->getInputTensor(0).shape(), fixture.inputs[0].shape);

            const TensorFloat32Views views = TensorFloat32Views::capture(*interpreter);
            ASSERT_EQ(views.inputs()[0].size(), fixture.inputs[0].values.size());
            std::copy(fixture.inputs[0].values.begin(), fixture.inputs[0].values.end(), views.inputs()[0].begin());
            interpreter->invoke();

            ASSERT_EQ(views.outputs().size(), fixture.outputs.size());
            for (size_t o = 0; o < fixture.outputs.size(); ++o) {
                const ReferenceFixture::Tensor &expected = fixture.outputs[o];
                EXPECT_EQ(interpreter->getOutputTensor(static_cast<int>(o)).shape(), expected.shape) << "output " << o;
                const std::span<float> actual = views.outputs()[o];
                ASSERT_EQ(actual.size(), expected.values.size()) << "output " << o;
                double worst = 0;
                size_t worstAt = 0;
                for (size_t i = 0; i < actual.size(); ++i) {
                    const double diff = std::fabs(static_cast<double>(actual[i]) - expected.values[i]);
                    if (!(diff <= worst)) {
                        worst = std::isnan(diff) ? INFINITY : diff;
                        worstAt = i;
                    }
                }
                const double range = std::max(1.0, static_cast<double>(expected.max) - expected.min);
                EXPECT_LE(worst, model.relative * range) << "output " << o << " (" << expected.name.toStdString() << ") element " << worstAt
                                                         << ": " << actual[worstAt] << " vs " << expected.values[worstAt];
                std::cout << "[ diff ] " << fixtureFile.toStdString() << " output " << o << ", " << run.threads
                          << (run.delegate ? " threads, delegate" : " threads, no delegate") << ": max abs error " << worst << " ("
                          << worst / range << " of range " << range << ")\n";
            }
        }
        interpreter->close();
        if (delegate)
            delegate->delete_();
    }
}

TEST(ModelFixtures, FaceDetectionBack)
{
    expectMatchesReference({"face_detection_back.tflite", 1e-4, false});
}
TEST(ModelFixtures, FaceLandmark)
{
    expectMatchesReference({"face_landmark.tflite", 1e-4, false});
}
TEST(ModelFixtures, IrisLandmark)
{
    expectMatchesReference({"iris_landmark.tflite", 1e-4, false});
}
TEST(ModelFixtures, MobileFaceNet)
{
    expectMatchesReference({"mobilefacenet.tflite", 1e-4, false});
}
TEST(ModelFixtures, SelfieSegmentation)
{
    expectMatchesReference({"selfie_segmentation.tflite", 5e-4, true});
}
TEST(ModelFixtures, SelfieSegmentationLandscape)
{
    expectMatchesReference({"selfie_segmentation_landscape.tflite", 5e-4, true});
}

// The segmentation models cannot run without their custom operation: the library refuses them
// instead of skipping the operation.
TEST(ModelFixtures, SegmentationNeedsTheCustomOperation)
{
    QFile modelFile(modelPath(QStringLiteral("selfie_segmentation.tflite")));
    ASSERT_TRUE(modelFile.open(QIODevice::ReadOnly));
    PerformanceConfig config;
    config.mode = PerformanceMode::disabled;
    auto [options, delegate] = InterpreterFactory::create(config, false);
    const QByteArray bytes = modelFile.readAll();
    try {
        Interpreter::fromBuffer(bytes, &options);
        ADD_FAILURE() << "the model was accepted without its custom operation";
    } catch (const TfLiteArgumentError &e) {
        EXPECT_EQ(e.text(), QStringLiteral("Unable to create interpreter."));
    }
}

} // namespace
