// The face layer's picture I/O (Qt's readers and writers) gives the pipeline the BGR pixels OpenCV's
// own decoders give: the photos the face tests use, and small pictures whose every pixel differs
// (width not a multiple of 4, so a row's padding shows; blue, green and red apart everywhere, so a
// swapped channel order shows), checked against the values they were made from.
#include "face_detection_tflite/image_codec.h"
#include "face_test_support.h"

#include <QImage>
#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolvic::face_detection_tflite;
using tolvic::test::facePhotoPath;
using tolvic::test::readFileBytes;

// Where two images differ: empty when they have the same size, type and pixels.
std::string differenceOf(const cv::Mat &actual, const cv::Mat &expected)
{
    if (actual.size() != expected.size() || actual.type() != expected.type())
        return "size or type: " + std::to_string(actual.cols) + "x" + std::to_string(actual.rows) + " type " + std::to_string(actual.type())
               + " against " + std::to_string(expected.cols) + "x" + std::to_string(expected.rows) + " type "
               + std::to_string(expected.type());
    for (int y = 0; y < actual.rows; ++y) {
        for (int x = 0; x < actual.cols; ++x) {
            for (int c = 0; c < actual.channels(); ++c) {
                const int a = actual.ptr<uchar>(y)[x * actual.channels() + c];
                const int e = expected.ptr<uchar>(y)[x * expected.channels() + c];
                if (a != e)
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) + ": "
                           + std::to_string(a) + " against " + std::to_string(e);
            }
        }
    }
    return {};
}

// A 7 × 5 picture (BGR, or BGRA with `alpha`) where blue follows x, green y, and red both, apart
// from each other everywhere.
cv::Mat gradient(bool alpha)
{
    cv::Mat image(5, 7, alpha ? CV_8UC4 : CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            uchar *p = image.ptr<uchar>(y) + x * image.channels();
            p[0] = static_cast<uchar>(10 + 30 * x);
            p[1] = static_cast<uchar>(200 - 35 * y);
            p[2] = static_cast<uchar>(97 + 11 * x + 17 * y);
            if (alpha)
                p[3] = static_cast<uchar>(x == 0 ? 0 : 40 * y + 3 * x); // fully transparent in the first column
        }
    }
    return image;
}

QByteArray encodedWithOpenCv(const char *extension, const cv::Mat &image)
{
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes))
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A JPEG whose EXIF data says it is stored turned 90° (orientation 6: shown turned clockwise).
QByteArray withExifOrientation6(const QByteArray &jpeg)
{
    // APP1 "Exif", a big-endian TIFF header and one IFD entry: Orientation (0x0112), SHORT, 1, 6.
    const char app1[] = "\xFF\xE1\x00\x22"
                        "Exif\x00\x00"
                        "MM\x00\x2A\x00\x00\x00\x08"
                        "\x00\x01"
                        "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                        "\x00\x00\x00\x00";
    return jpeg.left(2) + QByteArray(app1, sizeof(app1) - 1) + jpeg.mid(2);
}

cv::Mat decodedWithOpenCv(const QByteArray &bytes)
{
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char *>(bytes.constData()));
    return cv::imdecode(buffer, cv::IMREAD_COLOR);
}

// The photos the face tests and benchmarks read, from bytes and from their files: the same pixels
// as OpenCV's decoder gives (the same JPEG library does the work behind both).
TEST(ImageCodec, PhotosDecodeToOpenCvsPixels)
{
    for (const char *name : {"astronaut.jpg", "cameraman.jpg", "messi_face.jpg"}) {
        SCOPED_TRACE(name);
        const QString path = facePhotoPath(QString::fromLatin1(name));
        const QByteArray bytes = readFileBytes(path);
        const cv::Mat expected = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(differenceOf(decodeBgrImage(bytes), expected), "");
        EXPECT_EQ(differenceOf(readBgrImage(path), expected), "");
    }
}

// Lossless pictures against the pixels they were made from, and a JPEG with an EXIF orientation
// against OpenCV's decoder (which turns it upright).
TEST(ImageCodec, SmallPicturesKeepTheirPixelsChannelOrderAndOrientation)
{
    const cv::Mat bgr = gradient(false);
    const cv::Mat bgra = gradient(true);
    cv::Mat bgraColours;
    std::vector<cv::Mat> planes;
    cv::split(bgra, planes);
    planes.pop_back();
    cv::merge(planes, bgraColours);
    cv::Mat grey(5, 7, CV_8UC1);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            grey.at<uchar>(y, x) = static_cast<uchar>(7 * x + 50 * y);
    cv::Mat greyAsBgr;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, greyAsBgr);
    const QByteArray jpeg = withExifOrientation6(encodedWithOpenCv(".jpg", cv::Mat(9, 13, CV_8UC3, cv::Scalar(20, 120, 220))));

    struct Case {
        const char *name;
        QByteArray encoded;
        cv::Mat expected;
    };
    const std::vector<Case> cases{
        {"PNG, BGR", encodedWithOpenCv(".png", bgr), bgr},
        // The alpha is left out with the colours as stored, a transparent pixel's too.
        {"PNG with alpha", encodedWithOpenCv(".png", bgra), bgraColours},
        {"PNG, grey", encodedWithOpenCv(".png", grey), greyAsBgr},
        {"BMP, BGR", encodedWithOpenCv(".bmp", bgr), bgr},
        {"JPEG turned by its EXIF orientation", jpeg, decodedWithOpenCv(jpeg)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.encoded.isEmpty());
        ASSERT_FALSE(c.expected.empty());
        EXPECT_EQ(differenceOf(decodeBgrImage(c.encoded), c.expected), "");
    }
    // The turned JPEG is 9 wide and 13 high once upright.
    EXPECT_EQ(decodeBgrImage(jpeg).size(), cv::Size(9, 13));
}

TEST(ImageCodec, WhatIsNoPictureDecodesToNothing)
{
    const QByteArray png = encodedWithOpenCv(".png", gradient(false));
    for (const QByteArray &bytes :
         {QByteArray(), QByteArray("not a picture"), png.left(png.size() / 2), QByteArray("\xFF\xD8\xFF not a JPEG")}) {
        SCOPED_TRACE(bytes.toHex().left(40).toStdString());
        EXPECT_TRUE(decodeBgrImage(bytes).empty());
    }
    EXPECT_TRUE(readBgrImage(QStringLiteral("/nonexistent/picture.png")).empty());
}

// The written JPEG read back by OpenCV: blue, green and red where they were (JPEG moves each a
// little), at the size written, for a width that is no multiple of 4 and a view into a larger image.
TEST(ImageCodec, JpegWrittenKeepsColoursInPlace)
{
    cv::Mat picture(48, 66, CV_8UC3);
    picture(cv::Rect(0, 0, 22, 48)).setTo(cv::Scalar(230, 30, 30));  // blue
    picture(cv::Rect(22, 0, 22, 48)).setTo(cv::Scalar(30, 230, 30)); // green
    picture(cv::Rect(44, 0, 22, 48)).setTo(cv::Scalar(30, 30, 230)); // red
    const cv::Mat view = picture(cv::Rect(0, 0, 63, 48));            // rows of the view are not contiguous
    for (const cv::Mat &image : {picture, view}) {
        SCOPED_TRACE(image.cols);
        const QByteArray jpeg = encodeJpeg(image);
        ASSERT_FALSE(jpeg.isEmpty());
        const cv::Mat back = decodedWithOpenCv(jpeg);
        ASSERT_EQ(back.size(), image.size());
        for (const int x : {11, 33, 55}) {
            const cv::Vec3b expected = image.at<cv::Vec3b>(24, x);
            const cv::Vec3b actual = back.at<cv::Vec3b>(24, x);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(actual[c], expected[c], 8) << "x " << x << " channel " << c;
        }
    }
    EXPECT_TRUE(encodeJpeg(cv::Mat()).isEmpty());
    EXPECT_TRUE(encodeJpeg(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0))).isEmpty());
}

} // namespace
