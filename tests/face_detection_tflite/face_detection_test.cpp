#include "face_test_support.h"

#include "face_detection_tflite/face_detection.h"
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/reference_fixture.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvic;
using namespace tolvic::face_detection_tflite;

namespace {

FaceDetection &sharedDetector()
{
    static std::unique_ptr<FaceDetection> detector =
        FaceDetection::createFromBuffer(test::faceModelBytes(QStringLiteral("face_detection_back.tflite")), FaceDetectionModel::backCamera,
                                        PerformanceConfig{PerformanceMode::auto_, 2});
    return *detector;
}

// Raw outputs with every anchor far below the threshold.
struct RawOutputs {
    std::vector<float> boxes = std::vector<float>(896 * 16, 0.0f);
    std::vector<float> scores = std::vector<float>(896, -20.0f);

    // A box of w × h input pixels centred on the anchor plus (dx, dy), raw score `logit`.
    void set(int anchor, float logit, float w, float h, float dx = 0, float dy = 0)
    {
        scores[static_cast<size_t>(anchor)] = logit;
        float *b = &boxes[static_cast<size_t>(anchor) * 16];
        b[0] = dx;
        b[1] = dy;
        b[2] = w;
        b[3] = h;
        for (int k = 0; k < 6; ++k) {
            b[4 + 2 * k] = dx + static_cast<float>(k);
            b[5 + 2 * k] = dy;
        }
    }
};

constexpr std::array<double, 4> kNoPadding{0, 0, 0, 0};

} // namespace

TEST(Anchors, BackCameraAndFullGrids)
{
    const std::vector<Anchor> back = generateAnchors(anchorOptionsFor(FaceDetectionModel::backCamera));
    ASSERT_EQ(back.size(), 896u);
    struct Case {
        size_t index;
        float cx, cy;
    } cases[] = {
        {0, 0.03125f, 0.03125f}, {1, 0.03125f, 0.03125f}, {511, 0.96875f, 0.96875f}, {512, 0.0625f, 0.0625f}, {895, 0.9375f, 0.9375f}};
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(back[c.index][0], c.cx) << c.index;
        EXPECT_FLOAT_EQ(back[c.index][1], c.cy) << c.index;
        EXPECT_FLOAT_EQ(back[c.index][2], 1.0f);
        EXPECT_FLOAT_EQ(back[c.index][3], 1.0f);
    }
    EXPECT_EQ(generateAnchors(anchorOptionsFor(FaceDetectionModel::frontCamera)).size(), 896u);
    const std::vector<Anchor> full = generateAnchors(anchorOptionsFor(FaceDetectionModel::full));
    ASSERT_EQ(full.size(), 2304u);
    EXPECT_FLOAT_EQ(full[0][0], 0.5f / 48);
    EXPECT_FLOAT_EQ(full[2303][2], 0.43359375f);
    EXPECT_FLOAT_EQ(full[7][3], 0.43359375f);
}

TEST(WeightedNms, OverlapThresholdAndWeightedMerge)
{
    // Two boxes with IoU exactly 0.3 both survive: areas 1 and 1, intersection 6/13.
    const double i = 6.0 / 13.0;
    std::vector<std::array<double, 4>> boxes{{0, 0, 1, 1}, {1 - i, 0, 2 - i, 1}};
    EXPECT_EQ(weightedNms(boxes, {0.9, 0.8}).size(), 2u);
    // Just above 0.3: the lower one is merged into the higher.
    boxes[1] = {1 - i - 0.001, 0, 2 - i - 0.001, 1};
    EXPECT_EQ(weightedNms(boxes, {0.9, 0.8}).size(), 1u);

    // A (0.9), B (0.8) overlapping A by IoU 0.5, C (0.7) overlapping B by 0.6 but A by 0.2 only.
    const std::array<double, 4> a{0, 0, 3, 1};
    const std::array<double, 4> b{1, 0, 4, 1};      // IoU(A, B) = 2 / 4
    const std::array<double, 4> c2{2.5, 0, 5.5, 1}; // IoU(A, C) = 0.5 / 5.5, IoU(B, C) = 1.5 / 4.5
    const auto results = weightedNms({c2, a, b}, {0.7, 0.9, 0.8});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].index, 1);
    EXPECT_DOUBLE_EQ(results[0].score, 0.9);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(results[0].box[static_cast<size_t>(k)], (0.9 * a[static_cast<size_t>(k)] + 0.8 * b[static_cast<size_t>(k)]) / 1.7,
                    1e-12);
    EXPECT_EQ(results[1].index, 0);
    EXPECT_DOUBLE_EQ(results[1].score, 0.7);
    EXPECT_EQ(results[1].box, c2);
}

TEST(FaceDetectionDecode, ScoreThresholdClampAndZeroWidth)
{
    FaceDetection &detector = sharedDetector();
    RawOutputs raw;
    raw.set(100, 0.0f, 20, 20);   // p = 0.5 exactly: a candidate
    raw.set(300, -1e-6f, 20, 20); // just below: not
    raw.set(600, 200.0f, 30, 30); // clamped to 80: p rounds to 1
    raw.set(700, 5.0f, 0, 20);    // zero width: dropped
    const std::vector<Detection> found = detector.decode(raw.boxes, raw.scores, kNoPadding);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_DOUBLE_EQ(found[0].score, 1.0);
    EXPECT_DOUBLE_EQ(found[1].score, 0.5);
    const Anchor &anchor = detector.anchors()[600];
    EXPECT_NEAR(found[0].boundingBox.xmin, anchor[0] - 15.0 / 256, 1e-6);
    EXPECT_NEAR(found[0].boundingBox.ymax, anchor[1] + 15.0 / 256, 1e-6);
    ASSERT_EQ(found[0].keypointsXY.size(), 12u);
    EXPECT_NEAR(found[0].keypointsXY[2], anchor[0] + 1.0 / 256, 1e-6); // second key point: dx + 1 pixel
}

TEST(FaceDetectionDecode, LetterboxRemovalAndTheHundredBest)
{
    FaceDetection &detector = sharedDetector();
    // 150 small, well separated boxes: the 100 highest scores come out, highest first.
    RawOutputs raw;
    for (int k = 0; k < 150; ++k)
        raw.set(2 * k + (k % 2), 1.0f + 0.01f * static_cast<float>(k), 2, 2);
    const std::vector<Detection> best = detector.decode(raw.boxes, raw.scores, kNoPadding);
    ASSERT_EQ(best.size(), 100u);
    EXPECT_NEAR(best.front().score, 1 / (1 + std::exp(-(1.0 + 0.01 * 149))), 1e-6);
    EXPECT_NEAR(best.back().score, 1 / (1 + std::exp(-(1.0 + 0.01 * 50))), 1e-6);

    // A 640 × 480 image in 256 × 256: y 0.125 becomes 0 and 0.875 becomes 1; x is unchanged.
    RawOutputs one;
    const Anchor &anchor = detector.anchors()[0];
    const float dy = static_cast<float>((0.5 - anchor[1]) * 256);
    const float dx = static_cast<float>((0.5 - anchor[0]) * 256);
    one.set(0, 3.0f, 64, 192, dx, dy); // box from y 0.125 to 0.875, x 0.375 to 0.625
    const std::vector<Detection> found = detector.decode(one.boxes, one.scores, {0.125, 0.125, 0, 0});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].boundingBox.ymin, 0.0, 1e-6);
    EXPECT_NEAR(found[0].boundingBox.ymax, 1.0, 1e-6);
    EXPECT_NEAR(found[0].boundingBox.xmin, 0.375, 1e-6);
    EXPECT_NEAR(found[0].keypointsXY[1], (0.5 - 0.125) / 0.75, 1e-6);
}

TEST(FaceDetectionModelFile, PhotoMatchesTheReferenceOutputs)
{
    // The reference runtime's outputs for the astronaut photo, decoded here, against this
    // pipeline's detection on the same photo (letterbox, inference and decoding of its own).
    const test::ReferenceFixture reference =
        test::ReferenceFixture::load(test::fixturePath(QStringLiteral("face_detection_back__astronaut.bin")));
    ASSERT_EQ(reference.outputs.size(), 2u);
    FaceDetection &detector = sharedDetector();
    const std::vector<Detection> expected = detector.decode(reference.outputs[0].values, reference.outputs[1].values, kNoPadding);
    ASSERT_EQ(expected.size(), 1u);

    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    const ImageTensor tensor = convertImageToTensor(photo, 256, 256);
    const std::vector<Detection> found = detector.callWithTensor(tensor);
    ASSERT_EQ(found.size(), 1u);
    const double w = photo.cols;
    const double h = photo.rows;
    EXPECT_NEAR(found[0].boundingBox.xmin * w, expected[0].boundingBox.xmin * w, 3.0);
    EXPECT_NEAR(found[0].boundingBox.ymin * h, expected[0].boundingBox.ymin * h, 3.0);
    EXPECT_NEAR(found[0].boundingBox.xmax * w, expected[0].boundingBox.xmax * w, 3.0);
    EXPECT_NEAR(found[0].boundingBox.ymax * h, expected[0].boundingBox.ymax * h, 3.0);
    for (size_t k = 0; k < 12; k += 2) {
        EXPECT_NEAR(found[0].keypointsXY[k] * w, expected[0].keypointsXY[k] * w, 3.0) << k;
        EXPECT_NEAR(found[0].keypointsXY[k + 1] * h, expected[0].keypointsXY[k + 1] * h, 3.0) << k;
    }
    EXPECT_NEAR(found[0].score, expected[0].score, 0.02);
    EXPECT_GT(found[0].score, 0.8);
}

TEST(FaceDetectionModelFile, ModelWithoutAnImageInputIsRefused)
{
    // The embedding model's input is [1, 112, 112, 3]: accepted shape, but its outputs are not a
    // detector's; a mesh model likewise. Bytes that are no model fail in the library.
    EXPECT_THROW(
        FaceDetection::createFromBuffer(test::faceModelBytes(QStringLiteral("mobilefacenet.tflite")), FaceDetectionModel::backCamera),
        std::exception);
    EXPECT_THROW(FaceDetection::createFromBuffer(QByteArray("not a model"), FaceDetectionModel::backCamera), std::exception);
}
