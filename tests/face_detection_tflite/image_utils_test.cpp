/*
 * Checks the image geometry, eye-point and map-parsing helpers of the face detection library
 * against values worked out by hand, without loading a model. Small builders make the inputs:
 * nested maps in the form that the fromMap functions read, and point lists with predictable
 * coordinates. The cases go from letterboxing and pixel conversion through rotated crops to iris
 * centres, and then to the face types that combine these. Expected failures are turned into text,
 * so a test can compare the message or just see that something was thrown.
 */
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/face_types.h"
#include "face_detection_tflite/image_utils.h"

#include <QVariantMap>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <unordered_set>

using namespace tolvic::face_detection_tflite;

namespace {

// E is named by the caller and F is deduced. An exception of another type is not caught here and
// fails the test, so a match also proves the exception's type.
template<typename E, typename F>
QString errorOf(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

QVariantMap pointMap(double x, double y)
{
    QVariantMap m;
    m[QStringLiteral("x")] = x;
    m[QStringLiteral("y")] = y;
    return m;
}

// Builds a face map for a 200x100 image. Without the flag only the detection's own imageSize is
// left out; originalSize stays, which lets a test tell the two apart.
QVariantMap faceMap(bool withImageSize)
{
    QVariantMap box;
    box[QStringLiteral("xmin")] = 0.1;
    box[QStringLiteral("ymin")] = 0.2;
    box[QStringLiteral("xmax")] = 0.5;
    box[QStringLiteral("ymax")] = 0.6;
    QVariantList kp;
    // Twelve numbers form six x, y pairs: 0.05, 0.10, then 0.15, 0.20, and so on up to 0.60. All
    // differ, so a mixed-up index shows in the result.
    for (int i = 0; i < 12; ++i)
        kp << 0.05 * (i + 1);
    QVariantMap detection;
    detection[QStringLiteral("boundingBox")] = box;
    detection[QStringLiteral("score")] = 0.9;
    detection[QStringLiteral("keypointsXY")] = kp;
    if (withImageSize) {
        QVariantMap size;
        size[QStringLiteral("width")] = 200;
        size[QStringLiteral("height")] = 100;
        detection[QStringLiteral("imageSize")] = size;
    }
    QVariantMap original;
    original[QStringLiteral("width")] = 200;
    original[QStringLiteral("height")] = 100;
    QVariantMap face;
    face[QStringLiteral("detection")] = detection;
    // A null mesh stands for a face without one and must parse to an empty optional.
    face[QStringLiteral("mesh")] = QVariant();
    face[QStringLiteral("irisPoints")] = QVariantList();
    face[QStringLiteral("originalSize")] = original;
    return face;
}

// x grows by one from offsetX and y cycles through 0 to 6, so the points differ from each other
// and two lists with distant offsets do not overlap.
std::vector<Point> eyePoints(size_t n, double offsetX)
{
    std::vector<Point> points;
    for (size_t i = 0; i < n; ++i)
        points.push_back(Point{offsetX + static_cast<double>(i), static_cast<double>(i % 7), 0.0});
    return points;
}

} // namespace

TEST(Letterbox, ParamsAndPaddingFractions)
{
    // The expected values are the scaled width and height, then paddings that alternate between
    // horizontal and vertical. For 300x200 the scale is 256/300, so the height is 170.67, rounded
    // to 171; the 85 spare rows split into 42 and 43, the odd one going last.
    struct Case {
        int srcW, srcH, dst;
        LetterboxParams expected;
    } cases[] = {
        {640, 480, 256, {256, 192, 0, 32, 0, 32}},
        {300, 200, 256, {256, 171, 0, 42, 0, 43}},
        {480, 640, 256, {192, 256, 32, 0, 32, 0}},
        {256, 256, 256, {256, 256, 0, 0, 0, 0}},
    };
    // The function takes height before width, the reverse of the order in the table.
    for (const Case &c : cases)
        EXPECT_EQ(computeLetterboxParams(c.srcH, c.srcW, c.dst, c.dst), c.expected) << c.srcW << "x" << c.srcH;

    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    const ImageTensor tensor = convertImageToTensor(image, 256, 256);
    // The fractions are relative to the target size, the vertical pair first: 32 / 256 = 0.125,
    // which a double holds exactly, so plain equality works.
    EXPECT_EQ(tensor.padding, (std::array<double, 4>{0.125, 0.125, 0, 0}));
    EXPECT_EQ(tensor.size, 256u * 256u * 3u);
}

TEST(Letterbox, PixelsBecomeRgbInMinusOneToOneAndPaddingIsBlack)
{
    // Left half white, right half pure blue (BGR order in the image).
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
    image(cv::Rect(100, 0, 100, 100)).setTo(cv::Scalar(255, 0, 0));
    // 42 lies outside the -1 to 1 range of the output, so an element that was not written would
    // stand out.
    std::vector<float> buffer(64 * 64 * 3, 42.0f);
    const ImageTensor tensor = convertImageToTensor(image, 64, 64, buffer);
    // The checks below read the buffer and not the tensor, so they mean nothing unless both are
    // the same memory.
    ASSERT_EQ(tensor.data, buffer.data()); // written into the given buffer
    // The layout is row by row with three interleaved channels. The 200x100 image shrinks to
    // 64x32, which leaves 16 padding rows above and below and puts the colour edge at column 32,
    // far from the sampled columns 5 and 60.
    auto at = [&](int row, int col, int channel) { return buffer[static_cast<size_t>((row * 64 + col) * 3 + channel)]; };
    // Row 0 lies in the top padding: black.
    EXPECT_FLOAT_EQ(at(0, 10, 0), -1.0f);
    EXPECT_FLOAT_EQ(at(0, 10, 2), -1.0f);
    // Middle row: white on the left, blue on the right, as R, G, B.
    EXPECT_FLOAT_EQ(at(32, 5, 0), 1.0f);
    EXPECT_FLOAT_EQ(at(32, 5, 1), 1.0f);
    EXPECT_FLOAT_EQ(at(32, 5, 2), 1.0f);
    EXPECT_FLOAT_EQ(at(32, 60, 0), -1.0f);
    EXPECT_FLOAT_EQ(at(32, 60, 1), -1.0f);
    EXPECT_FLOAT_EQ(at(32, 60, 2), 1.0f);

    const uint8_t bgr[] = {0, 128, 255};
    // The byte order is reversed as well as scaled: red 255 comes first and gives 1, green 128
    // gives about 0.0039, blue 0 gives -1.
    const std::vector<float> one = bgrBytesToSignedFloat32(bgr, 1);
    EXPECT_FLOAT_EQ(one[0], 1.0f);
    EXPECT_NEAR(one[1], 128 * 2.0 / 255 - 1, 1e-7);
    EXPECT_FLOAT_EQ(one[2], -1.0f);
}

TEST(AlignedSquare, SizeRoundingAndPlainCrop)
{
    cv::Mat image(50, 50, CV_8UC3, cv::Scalar(10, 20, 30));
    // The side length is rounded to whole pixels: 0.4 becomes 0 and yields an empty Mat, 0.5
    // becomes 1 and yields a single pixel.
    EXPECT_TRUE(extractAlignedSquare(image, 25, 25, 0.4, 0).empty());
    const cv::Mat one = extractAlignedSquare(image, 25, 25, 0.5, 0);
    EXPECT_EQ(one.rows, 1);
    EXPECT_EQ(one.cols, 1);

    // Angle 0: a plain crop centred on the point; outside the image is black.
    cv::Mat marked(50, 50, CV_8UC3, cv::Scalar(200, 200, 200));
    marked.at<cv::Vec3b>(10, 12) = cv::Vec3b(0, 0, 255);
    // With side 20 the crop starts at (12 - 10, 5 - 10) = (2, -5), so crop pixel (u, v) shows
    // image pixel (u + 2, v - 5). Mat::at takes the row first, so the mark at image (12, 10) is
    // read as at(15, 10).
    const cv::Mat crop = extractAlignedSquare(marked, 12, 5, 20, 0);
    ASSERT_EQ(crop.rows, 20);
    EXPECT_EQ(crop.at<cv::Vec3b>(15, 10), cv::Vec3b(0, 0, 255));     // image (12, 10)
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));         // image (2, −5): outside
    EXPECT_EQ(crop.at<cv::Vec3b>(19, 19), cv::Vec3b(200, 200, 200)); // inside
}

TEST(AlignedSquare, OutputPixelShowsTheRotatedOffset)
{
    // Output (u, v) shows centre + R(−angle)·(u − s/2, v − s/2). With angle −90°, R(90°) turns (a, b)
    // into (−b, a): the image's pixel at centre + (0, 5) appears at (u, v) = (s/2 + 5, s/2).
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    // Row 55, column 50 is the point five pixels below the centre.
    image.at<cv::Vec3b>(55, 50) = cv::Vec3b(255, 255, 255);
    const cv::Mat square = extractAlignedSquare(image, 50, 50, 40, -std::numbers::pi / 2);
    ASSERT_EQ(square.rows, 40);
    cv::Point brightest;
    cv::Mat gray;
    // minMaxLoc reports a position only for single-channel images; the pixel is white, so any
    // channel will do.
    cv::extractChannel(square, gray, 0);
    cv::minMaxLoc(gray, nullptr, nullptr, nullptr, &brightest);
    EXPECT_EQ(brightest, cv::Point(25, 20));
}

TEST(IrisCenter, NearestPointToTheMean)
{
    // No points give the origin with a z of 0, not a missing z, whereas a single point comes back
    // unchanged, its z still missing.
    EXPECT_EQ(irisCenterFromPoints({}), (Point{0, 0, 0.0}));
    EXPECT_EQ(irisCenterFromPoints({Point{3, 4, std::nullopt}}), (Point{3, 4, std::nullopt}));
    // Five points whose fourth lies exactly on their mean.
    const std::vector<Point> five{{0, 0, 1.0}, {4, 0, 2.0}, {0, 4, 3.0}, {2, 2, 4.0}, {4, 4, 5.0}};
    // The mean of x and y is 10 / 5 = 2. The result is the input point itself with its own z of 4,
    // not an averaged point, whose z would be 3.
    EXPECT_EQ(irisCenterFromPoints(five), five[3]);
    // Equally near: the first wins.
    EXPECT_EQ(irisCenterFromPoints({{0, 0, std::nullopt}, {2, 0, std::nullopt}}), (Point{0, 0, std::nullopt}));
}

TEST(FaceTypes, PointTextEqualityAndHash)
{
    EXPECT_EQ(Point({1.5, 2, std::nullopt}).toString(), QStringLiteral("Point(1.5, 2)"));
    EXPECT_EQ(Point({1.5, 2, 3.0}).toString(), QStringLiteral("Point(1.5, 2, 3)"));
    // A missing z and a z of 0 are different points. The set below relies on this: of its three
    // entries only the exact duplicate is dropped.
    EXPECT_NE((Point{1, 2, std::nullopt}), (Point{1, 2, 0.0}));
    std::unordered_set<Point, PointHash> set{{1, 2, std::nullopt}, {1, 2, 0.0}, {1, 2, std::nullopt}};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(FaceMesh{std::vector<Point>(468)}.toString(), QStringLiteral("FaceMesh(468 points)"));
}

TEST(FaceTypes, EyePairByIrisPointCount)
{
    // Fewer than five points give no eye. 10 and 12 split into two eyes while 11 yields one; 76 is
    // even but still counts as a single eye, and 152 is two of those.
    struct Case {
        size_t n;
        bool first, second;
    } cases[] = {{0, false, false}, {4, false, false}, {5, true, false},  {7, true, false}, {10, true, true},
                 {11, true, false}, {12, true, true},  {76, true, false}, {152, true, true}};
    for (const Case &c : cases) {
        // The optional is tested before it is read, so a count without eyes passes whether the
        // pair itself or just its members are empty.
        const auto pair = eyePairFromIrisPoints(eyePoints(c.n, 0));
        EXPECT_EQ(pair.has_value() && pair->first.has_value(), c.first) << c.n;
        EXPECT_EQ(pair.has_value() && pair->second.has_value(), c.second) << c.n;
    }
    // 7 points: the centre comes from the last five.
    const std::vector<Point> seven = eyePoints(7, 0);
    EXPECT_EQ(eyePairFromIrisPoints(seven)->first->irisCenter, irisCenterFromPoints(std::vector<Point>(seven.begin() + 2, seven.end())));
}

TEST(FaceTypes, LandmarksUseIrisCentresWhenPresent)
{
    Detection detection = Detection::fromMap(faceMap(true)[QStringLiteral("detection")]);
    // Two eyes of 76 points each, in one list. The iris is the last five of each block: indices 71
    // to 75 for the first and 147 to 151 for the second.
    std::vector<Point> iris = eyePoints(76, 100);
    const std::vector<Point> second = eyePoints(76, 300);
    iris.insert(iris.end(), second.begin(), second.end());
    const Face face(detection, std::nullopt, iris, ImageSize{200, 100});
    const FaceLandmarks landmarks = face.landmarks();
    EXPECT_EQ(*landmarks.leftEye(), irisCenterFromPoints(std::vector<Point>(iris.begin() + 71, iris.begin() + 76)));
    EXPECT_EQ(*landmarks.rightEye(), irisCenterFromPoints(std::vector<Point>(iris.begin() + 147, iris.end())));
    // The other key points come from the detection, in pixels.
    const Point nose = *landmarks.find(FaceLandmarkType::noseTip);
    EXPECT_DOUBLE_EQ(nose.x, 0.25 * 200);
    EXPECT_DOUBLE_EQ(nose.y, 0.30 * 100);
}

TEST(FaceTypes, MapFormAndItsFailures)
{
    const Face face = Face::fromMap(faceMap(true));
    EXPECT_EQ(face.detection().boundingBox, (RectF{0.1, 0.2, 0.5, 0.6}));
    EXPECT_FALSE(face.mesh().has_value());
    EXPECT_EQ(face.detection().keypointsXY.size(), 12u);

    // Parsing accepts the missing size; the failure comes later, when pixel landmarks are asked
    // for, and originalSize does not step in.
    const Face noSize = Face::fromMap(faceMap(false));
    EXPECT_EQ(errorOf<FaceStateError>([&] { noSize.landmarks(); }),
              QStringLiteral("Detection.imageSize is null; cannot produce pixel landmarks."));

    QVariantMap bad = faceMap(true);
    // toMap returns a copy, so the edited map has to be stored back into its parent to take
    // effect.
    QVariantMap detection = bad[QStringLiteral("detection")].toMap();
    detection[QStringLiteral("score")] = QStringLiteral("high");
    bad[QStringLiteral("detection")] = detection;
    EXPECT_NE(errorOf<FaceTypeError>([&] { Face::fromMap(bad); }), QStringLiteral("<no error>"));

    QVariantMap withMesh = faceMap(true);
    QVariantMap mesh;
    // Two points without z are enough here: the parser does not insist on the 468 points of a full
    // mesh.
    mesh[QStringLiteral("points")] = QVariantList{pointMap(1, 2), pointMap(3, 4)};
    withMesh[QStringLiteral("mesh")] = mesh;
    EXPECT_EQ(Face::fromMap(withMesh).mesh()->size(), 2u);
    EXPECT_NE(errorOf<FaceTypeError>([&] { Point::fromMap(QVariantList{1, 2}); }), QStringLiteral("<no error>"));
}
