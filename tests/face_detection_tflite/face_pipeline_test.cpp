/*
 * Checks the path from a photo to faces, mesh, iris points and embeddings, first through the
 * geometry functions with hand-computed numbers, then with real models on photos. Most photo tests
 * go through one shared core, whose mesh slot moves on as faces are processed, so its value has to
 * be compared with an earlier reading. Detection yields a Face whose coordinates belong to the
 * image it came from, and that same image must be passed on for the embedding. The last tests
 * cover missing key points, cores with no models loaded, repeated disposal and the standalone iris
 * entry point.
 */
#include "face_test_support.h"

#include "face_detection_tflite/face_embedding.h"
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/face_landmark.h"
#include "face_detection_tflite/image_utils.h"
#include "face_detection_tflite/iris_landmark.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tolvic;
using namespace tolvic::face_detection_tflite;

namespace {

double cosine(const std::vector<float> &a, const std::vector<float> &b)
{
    // This is a plain dot product, which equals the cosine only when both vectors have length 1;
    // the embedding test checks that separately. The loop runs over a, so b must have at least as
    // many values.
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i)
        dot += static_cast<double>(a[i]) * b[i];
    return dot;
}

double length(const std::vector<float> &v)
{
    return std::sqrt(cosine(v, v));
}

cv::Mat rotated(const cv::Mat &image, double degrees)
{
    // The output keeps the input size, so turned corners are cut off and uncovered areas become
    // black. The face has to lie far enough inside the picture to survive this.
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(image.cols / 2.0f, image.rows / 2.0f), degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size());
    return out;
}

Face onlyFace(const cv::Mat &image, FaceDetectionMode mode)
{
    std::vector<Face> faces = test::sharedFaceCore().detectFacesDirect(image, mode);
    // EXPECT is used because gtest's ASSERT macros can't return from a function with a result.
    // With no face found, the failure is recorded and a default Face is returned instead of
    // reading an empty vector.
    EXPECT_EQ(faces.size(), 1u);
    return faces.empty() ? Face() : faces.front();
}

std::vector<float> embeddingOf(const cv::Mat &image)
{
    // Standard mode is used, so the embedding is computed without iris points.
    const Face face = onlyFace(image, FaceDetectionMode::standard);
    return test::sharedFaceCore().getFaceEmbeddingDirect(face, image);
}

// Is p inside the box of the detection, widened by `margin` of its size on every side?
bool insideBox(const Point &p, const Detection &d, double w, double h, double margin)
{
    // The box is normalised while p is in pixels, so the box is scaled first. In a 512 pixel wide
    // image, a box from 0.25 to 0.5 is 128 pixels wide, and a margin of 0.15 adds 19.2 pixels on
    // each side.
    const double bw = (d.boundingBox.xmax - d.boundingBox.xmin) * w;
    const double bh = (d.boundingBox.ymax - d.boundingBox.ymin) * h;
    return p.x >= d.boundingBox.xmin * w - margin * bw && p.x <= d.boundingBox.xmax * w + margin * bw
           && p.y >= d.boundingBox.ymin * h - margin * bh && p.y <= d.boundingBox.ymax * h + margin * bh;
}

} // namespace

TEST(FaceGeometry, FaceSquareFromTheDetection)
{
    // Eyes level, 60 pixels apart, mouth 50 below their middle: size max(3.6 × 50, 4 × 60) = 240,
    // centre a tenth of the eye-to-mouth distance below the eye middle.
    Detection d;
    // At 200 × 200 the eyes are at (40, 60) and (100, 60) and the mouth at (70, 110). The mouth
    // rule gives 3.6 * 50 = 180, so the eye rule's 240 wins. The zero pairs are other key points
    // that don't enter these results.
    d.keypointsXY = {0.2, 0.3, 0.5, 0.3, 0, 0, 0.35, 0.55, 0, 0, 0, 0};
    const AlignedRoi roi = computeFaceAlignment(d, 200, 200);
    EXPECT_DOUBLE_EQ(roi.theta, 0);
    EXPECT_NEAR(roi.size, 240, 1e-9);
    EXPECT_NEAR(roi.cx, 70, 1e-9);
    EXPECT_NEAR(roi.cy, 60 + 5, 1e-9);

    // (0.5, 0.5) of the square maps to its centre whatever the angle; z scales with the size.
    for (double theta : {0.0, 0.7, -2.0}) {
        // The second point lies half a square, 50 pixels, to the right of the centre before
        // turning, so it traces a circle of that radius as theta changes. Different centre
        // coordinates, 30 and 40, would expose swapped axes.
        const std::vector<Point> p = transformMeshToAbsolute({{0.5, 0.5, 0.1}, {1.0, 0.5, 0}}, 30, 40, 100, theta);
        EXPECT_NEAR(p[0].x, 30, 1e-9);
        EXPECT_NEAR(p[0].y, 40, 1e-9);
        EXPECT_NEAR(*p[0].z, 10, 1e-9);
        EXPECT_NEAR(p[1].x, 30 + 50 * std::cos(theta), 1e-9);
        EXPECT_NEAR(p[1].y, 40 + 50 * std::sin(theta), 1e-9);
    }
}

TEST(FaceGeometry, UnpackingClampsMeshButNotIris)
{
    // Each triple is x, y, z in pixels of a 192 × 192 input. The x values cover below range, above
    // range (250 / 192 is about 1.3) and not a number. z is neither scaled nor clamped, so -4
    // comes back unchanged.
    const std::vector<float> values{-10, 20, 3, 250, 96, -4, NAN, 10, 0};
    const std::vector<ModelPoint> clamped = unpackLandmarks(values, 192, 192, {0, 0, 0, 0}, true);
    ASSERT_EQ(clamped.size(), 3u);
    EXPECT_EQ(clamped[0][0], 0.0);
    EXPECT_EQ(clamped[1][0], 1.0);
    EXPECT_EQ(clamped[2][0], 0.0); // not a number
    EXPECT_DOUBLE_EQ(clamped[1][2], -4);
    const std::vector<ModelPoint> raw = unpackLandmarks(values, 192, 192, {0, 0, 0, 0}, false);
    EXPECT_NEAR(raw[0][0], -10.0 / 192, 1e-9);
    EXPECT_NEAR(raw[1][0], 250.0 / 192, 1e-9);
    // Letterbox removal: with top and bottom padding 0.25, y 0.25 becomes 0.
    EXPECT_NEAR(unpackLandmarks(std::vector<float>{0, 48, 0}, 192, 192, {0.25, 0.25, 0, 0}, false)[0][1], 0.0, 1e-9);

    // The mirrored second eye: x 0.2 of the mirrored square maps as 0.8 of the unmirrored one.
    const AlignedRoi eye{100, 100, 50, 0};
    // Mirroring turns 0.2 into 0.8, which is 0.3 of the 50 pixel square right of its centre, so x
    // is 115. Without mirroring the same point lands at 85.
    EXPECT_NEAR(transformIrisToAbsolute({{0.2, 0.5, 1}}, eye, true)[0][0], 100 + 0.3 * 50, 1e-9);
    EXPECT_NEAR(transformIrisToAbsolute({{0.2, 0.5, 1}}, eye, false)[0][0], 100 - 0.3 * 50, 1e-9);
}

TEST(FaceGeometry, EmbeddingSquareAndNormalisation)
{
    // Eyes 40 pixels apart give a square of 2.5 * 40 = 100, with its centre 0.15 * 100 = 15 below
    // the eye middle.
    AlignedRoi roi = computeEmbeddingAlignment({100, 100, std::nullopt}, {140, 100, std::nullopt});
    EXPECT_NEAR(roi.size, 100, 1e-9);
    EXPECT_NEAR(roi.cx, 120, 1e-9);
    EXPECT_NEAR(roi.cy, 115, 1e-9);
    // With the eyes on a diagonal, the distance is 56.57 and the size 141.42. The centre shift of
    // 21.21 follows the tilt of the face, so it splits into -15 in x and +15 in y from the middle
    // (120, 120).
    roi = computeEmbeddingAlignment({100, 100, std::nullopt}, {140, 140, std::nullopt});
    EXPECT_NEAR(roi.size, 141.42, 0.01);
    EXPECT_NEAR(roi.cx, 105, 1e-9);
    EXPECT_NEAR(roi.cy, 135, 1e-9);
    // The fractional size 141.42 becomes a crop of 141 whole pixels. The angle is passed negated,
    // because the crop undoes the tilt that the alignment measured.
    EXPECT_EQ(extractAlignedSquare(cv::Mat(300, 300, CV_8UC3), roi.cx, roi.cy, roi.size, -roi.theta).rows, 141);

    EXPECT_EQ(normalizeEmbedding({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // A zero vector has no direction, so it must come back unchanged instead of being divided by
    // its zero length.
    EXPECT_EQ(normalizeEmbedding({0, 0, 0}), (std::vector<float>{0, 0, 0}));
}

TEST(FacePipeline, MeshAndIrisPointsLieOnTheFace)
{
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    const Face face = onlyFace(photo, FaceDetectionMode::full);
    ASSERT_TRUE(face.mesh().has_value());
    ASSERT_EQ(face.mesh()->size(), 468u);
    ASSERT_EQ(face.irisPoints().size(), 152u);
    const Detection &d = face.detection();
    EXPECT_EQ(d.imageSize, (ImageSize{512, 512}));
    // Mesh points: on the face (the box, widened a little for the forehead and chin).
    int inside = 0;
    for (const Point &p : face.mesh()->points)
        inside += insideBox(p, d, 512, 512, 0.15) ? 1 : 0;
    // Up to 8 of the 468 points may fall outside the widened box, so a few outliers at the edge of
    // the face don't fail the test.
    EXPECT_GE(inside, 460);
    // Each iris centre: between its eye's corners, close to the detector's eye key point.
    const Point firstIris = irisCenterFromPoints({face.irisPoints().begin() + 71, face.irisPoints().begin() + 76});
    const Point secondIris = irisCenterFromPoints({face.irisPoints().begin() + 147, face.irisPoints().end()});
    const auto &mesh = face.mesh()->points;
    auto nearMiddle = [](const Point &iris, const Point &a, const Point &b) {
        // The limit is half the distance between the eye corners, so the iris must lie inside the
        // circle that has the two corners as its diameter.
        const double half = std::hypot(b.x - a.x, b.y - a.y) / 2;
        return std::hypot(iris.x - (a.x + b.x) / 2, iris.y - (a.y + b.y) / 2) < half;
    };
    EXPECT_TRUE(nearMiddle(firstIris, mesh[33], mesh[133]));
    EXPECT_TRUE(nearMiddle(secondIris, mesh[362], mesh[263]));
    // In full mode the first two key point pairs are the iris centres, normalised.
    EXPECT_DOUBLE_EQ(d.keypointsXY[0], firstIris.x / 512);
    EXPECT_DOUBLE_EQ(d.keypointsXY[3], secondIris.y / 512);
}

TEST(FacePipeline, IrisPointsFollowATiltedFace)
{
    const cv::Mat photo = rotated(test::loadFacePhoto(QStringLiteral("astronaut.jpg")), 20);
    const Face face = onlyFace(photo, FaceDetectionMode::full);
    ASSERT_EQ(face.irisPoints().size(), 152u);
    const auto &mesh = face.mesh()->points;
    // Each tuple holds the first iris index and the two mesh corners of the same eye. The check
    // uses distances only, so it holds for the tilted face without turning any coordinates back.
    for (const auto &[from, a, b] : {std::tuple{71, 33, 133}, std::tuple{147, 362, 263}}) {
        const Point iris = irisCenterFromPoints({face.irisPoints().begin() + from, face.irisPoints().begin() + from + 5});
        const Point &p = mesh[static_cast<size_t>(a)];
        const Point &q = mesh[static_cast<size_t>(b)];
        const double half = std::hypot(q.x - p.x, q.y - p.y) / 2;
        EXPECT_LT(std::hypot(iris.x - (p.x + q.x) / 2, iris.y - (p.y + q.y) / 2), half) << from;
    }
    // Fewer than 468 mesh points: no iris points.
    std::vector<Point> short467(mesh.begin(), mesh.begin() + 467);
    EXPECT_TRUE(test::sharedFaceCore().irisFromMesh(photo, short467).empty());
}

TEST(FacePipeline, ModesNoFacesAndManyFaces)
{
    FaceDetectorCore &core = test::sharedFaceCore();
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    const Face fast = onlyFace(photo, FaceDetectionMode::fast);
    EXPECT_FALSE(fast.mesh().has_value());
    EXPECT_TRUE(fast.irisPoints().empty());
    const Face standard = onlyFace(photo, FaceDetectionMode::standard);
    EXPECT_TRUE(standard.mesh().has_value());
    EXPECT_TRUE(standard.irisPoints().empty());
    // Fast and standard keep the detector's key points.
    EXPECT_EQ(fast.detection().keypointsXY, standard.detection().keypointsXY);

    EXPECT_TRUE(core.detectFacesDirect(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)), FaceDetectionMode::full).empty());

    // Four faces in standard mode take the three mesh models in turn (the fourth the first again).
    cv::Mat small;
    cv::resize(photo, small, cv::Size(256, 256));
    cv::Mat top;
    cv::Mat bottom;
    cv::Mat grid;
    cv::hconcat(small, small, top);
    cv::hconcat(small, small, bottom);
    cv::vconcat(top, bottom, grid);
    // The shared core may have handled faces in earlier tests, so the slot can start anywhere.
    // Four faces move it on by four modulo three: from 0 it ends at 1, from 2 at 0.
    const size_t before = core.nextMeshSlot();
    const std::vector<Face> four = core.detectFacesDirect(grid, FaceDetectionMode::standard);
    ASSERT_EQ(four.size(), 4u);
    for (const Face &face : four)
        EXPECT_EQ(face.mesh()->size(), 468u);
    EXPECT_EQ(core.nextMeshSlot(), (before + 4) % 3);
}

TEST(FacePipeline, EmbeddingSeparatesPeople)
{
    const cv::Mat astronaut = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    cv::Mat messi = test::loadFacePhoto(QStringLiteral("messi_face.jpg"));
    // An empty target size makes OpenCV use the two scale factors, so this photo is doubled in
    // both directions.
    cv::resize(messi, messi, cv::Size(), 2, 2, cv::INTER_CUBIC);
    const cv::Mat cameraman = test::loadFacePhoto(QStringLiteral("cameraman.jpg"));

    const std::vector<float> a = embeddingOf(astronaut);
    // A sub-rectangle still points into the parent's rows; clone gives the crop its own continuous
    // pixels. Detection is run again on it, so its key points are relative to the crop.
    const std::vector<float> aCrop = embeddingOf(astronaut(cv::Rect(60, 0, 400, 400)).clone());
    const std::vector<float> aTilted = embeddingOf(rotated(astronaut, 10));
    const std::vector<float> m = embeddingOf(messi);
    const std::vector<float> c = embeddingOf(cameraman);
    ASSERT_EQ(a.size(), 192u);
    // Unit length is what allows the dot products below to be read as cosines and compared with
    // 0.6.
    for (const auto *v : {&a, &aCrop, &aTilted, &m, &c})
        EXPECT_NEAR(length(*v), 1.0, 1e-5);
    // Two crops of one face are closer than the verification threshold; different people are not.
    EXPECT_GT(cosine(a, aCrop), 0.6);
    EXPECT_GT(cosine(a, aTilted), 0.6);
    EXPECT_LT(cosine(a, m), 0.6);
    EXPECT_LT(cosine(a, c), 0.6);
    EXPECT_LT(cosine(m, c), 0.6);
}

TEST(FacePipeline, EmbeddingErrors)
{
    FaceDetectorCore &core = test::sharedFaceCore();
    const cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    // These faces are built by hand, so which error is raised depends on their key points and not
    // on anything detected in the black image.
    Detection noKeypoints;
    noKeypoints.imageSize = ImageSize{100, 100};
    auto errorOf = [&](const Face &face) {
        try {
            core.getFaceEmbeddingDirect(face, image);
        } catch (const FaceStateError &e) {
            return e.text();
        }
        return QStringLiteral("<no error>");
    };
    EXPECT_EQ(errorOf(Face(noKeypoints, std::nullopt, {}, ImageSize{100, 100})),
              QStringLiteral("Face must have left and right eye landmarks"));
    Detection closeEyes = noKeypoints;
    // An eye distance of 0.05 pixels gives a square of 2.5 * 0.05 = 0.125 pixels, which is less
    // than one pixel and leaves nothing to crop. The eyes do exist, so this has to pass the
    // landmark check and fail at the crop.
    closeEyes.keypointsXY = {0.5, 0.5, 0.5005, 0.5, 0, 0, 0, 0, 0, 0, 0, 0}; // 0.05 pixels apart
    EXPECT_EQ(errorOf(Face(closeEyes, std::nullopt, {}, ImageSize{100, 100})),
              QStringLiteral("Failed to extract aligned face crop for embedding"));

    FaceDetectorCore empty;
    EXPECT_THROW(empty.detectFacesDirect(image, FaceDetectionMode::fast), FaceStateError);
    try {
        empty.getFaceEmbeddingDirect(Face(), image);
    } catch (const FaceStateError &e) {
        // The expected text names the model and not the eye landmarks, although the Face passed in
        // is a default one.
        EXPECT_EQ(e.text(), QStringLiteral("Embedding model not initialized."));
    }
}

TEST(FacePipeline, FailedLoadKeepsNothingAndDisposalIsIdempotent)
{
    // A separate core is used so that the failed load can't disturb the shared one. Only the first
    // buffer is broken; the valid detector, mesh and iris models must not leave the core partly
    // loaded.
    FaceDetectorCore core;
    EXPECT_ANY_THROW(core.initializeFromBuffers(QByteArray("broken"), test::faceModelBytes(QStringLiteral("face_detection_back.tflite")),
                                                test::faceModelBytes(QStringLiteral("face_landmark.tflite")),
                                                test::faceModelBytes(QStringLiteral("iris_landmark.tflite")),
                                                FaceDetectionModel::backCamera, std::nullopt));
    EXPECT_FALSE(core.isLoaded());
    EXPECT_EQ(core.meshModelCount(), 0u);

    auto model = FaceLandmark::createFromBuffer(test::faceModelBytes(QStringLiteral("face_landmark.tflite")));
    model->dispose();
    EXPECT_TRUE(model->isDisposed());
    EXPECT_NO_THROW(model->dispose());
}

TEST(IrisWorkerEntry, RunsOnceOnAnEncodedEyeImage)
{
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    const Face face = onlyFace(photo, FaceDetectionMode::standard);
    const auto &mesh = face.mesh()->points;
    const AlignedRoi eye = eyeRoiFromCorners(mesh[33], mesh[133]);
    const cv::Mat square = extractAlignedSquare(photo, eye.cx, eye.cy, eye.size, -eye.theta);
    std::vector<uchar> png;
    // PNG is lossless, so the entry point decodes the same pixels that were cropped here.
    ASSERT_TRUE(cv::imencode(".png", square, png));
    const QString modelPath = test::faceSourceDir() + QStringLiteral("/assets/models/iris_landmark.tflite");

    // The entry point takes a model path and encoded image bytes, and reports through a map: "ok"
    // with "points" on success, "err" with a text on failure. Bad input is thus returned as a
    // value, not thrown.
    const QVariantMap ok =
        IrisLandmark::isolateEntry(modelPath, QByteArray(reinterpret_cast<const char *>(png.data()), static_cast<qsizetype>(png.size())));
    EXPECT_TRUE(ok.value(QStringLiteral("ok")).toBool());
    const QVariantList points = ok.value(QStringLiteral("points")).toList();
    ASSERT_EQ(points.size(), 76);
    // The iris centre lies inside the eye square (normalised 0..1).
    const QVariantList centre = points[71].toList();
    EXPECT_GT(centre[0].toDouble(), 0.2);
    EXPECT_LT(centre[0].toDouble(), 0.8);

    const QVariantMap garbage = IrisLandmark::isolateEntry(modelPath, QByteArray("not an image"));
    EXPECT_FALSE(garbage.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(garbage.value(QStringLiteral("err")).toString(), QStringLiteral("decode_failed"));
    // Both arguments are unusable here, yet the model error is expected, so the model has to be
    // loaded before the image is decoded.
    const QVariantMap missing = IrisLandmark::isolateEntry(QStringLiteral("/nonexistent/iris.tflite"), QByteArray("x"));
    EXPECT_FALSE(missing.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(missing.value(QStringLiteral("err")).toString(), QStringLiteral("Unable to create model from file"));
}
