/*
 * Turns 8-bit BGR pixels into the RGB float tensors a model reads, and does the geometry around
 * that: fitting, rotated cut-outs and the choice of an iris centre. convertImageToTensor takes its
 * layout from computeLetterboxParams, and it and both byte converters end in convertBgrRow, which
 * maps bytes through one shared table. That table is the only state kept between calls and is not
 * changed once built. The padding leaves with the tensor so that model coordinates can be mapped
 * back by the unletterbox functions.
 */
#include "face_detection_tflite/image_utils.h"

#include "face_detection_tflite/face_errors.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace tolvic::face_detection_tflite {

namespace {

// byte × 2 / 255 − 1 for every byte value.
const std::array<float, 256> &signedFloatTable()
{
    // Filled on the first call; C++ makes the initialisation of a local static thread-safe, so
    // concurrent first callers see a complete table.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[static_cast<size_t>(i)] = static_cast<float>(i * 0.00784313725490196 - 1.0);
        return t;
    }();
    return table;
}

// Reverses the channel order while converting: in[2] (red) is written first. Both pointers must
// cover pixels × 3 elements; nothing is checked here, so callers check or size their buffers.
void convertBgrRow(float *out, const uint8_t *in, size_t pixels)
{
    const auto &table = signedFloatTable();
    for (size_t i = 0; i < pixels; ++i) {
        out[0] = table[in[2]];
        out[1] = table[in[1]];
        out[2] = table[in[0]];
        out += 3;
        in += 3;
    }
}

} // namespace

LetterboxParams computeLetterboxParams(int srcHeight, int srcWidth, int targetHeight, int targetWidth)
{
    // The smaller ratio wins, so both sides fit. Width 640, height 480 into 128 × 128 gives
    // min(0.2, 0.267) = 0.2, hence 128 × 96 with 16 rows of padding above and below.
    const double scale = std::min(static_cast<double>(targetWidth) / srcWidth, static_cast<double>(targetHeight) / srcHeight);
    LetterboxParams p;
    p.newWidth = static_cast<int>(std::round(srcWidth * scale));
    p.newHeight = static_cast<int>(std::round(srcHeight * scale));
    p.padLeft = (targetWidth - p.newWidth) / 2;
    p.padTop = (targetHeight - p.newHeight) / 2;
    // Taken as the remainder rather than halved again, so padding and image add up to exactly the
    // target: 33 spare columns become 16 left and 17 right.
    p.padRight = targetWidth - p.newWidth - p.padLeft;
    p.padBottom = targetHeight - p.newHeight - p.padTop;
    return p;
}

ImageTensor convertImageToTensor(const cv::Mat &image, int targetHeight, int targetWidth, std::span<float> buffer)
{
    if (image.empty() || image.type() != CV_8UC3)
        throw FaceArgumentError(QStringLiteral("Expected a non-empty 8-bit, 3-channel image"));
    const LetterboxParams lb = computeLetterboxParams(image.rows, image.cols, targetHeight, targetWidth);
    // The padded image is black everywhere and the resize writes straight into its inner region:
    // the same pixels as a resize followed by a constant black border, without the second copy.
    cv::Mat padded(targetHeight, targetWidth, CV_8UC3, cv::Scalar::all(0));
    // A very thin image can round to nothing: 1000 × 1 into 128 × 128 has a scaled height of
    // 0.128, so 0. The resize is then skipped and the tensor stays black, which is -1 throughout.
    if (lb.newWidth > 0 && lb.newHeight > 0) {
        // A view into padded's memory. It already has the size and type that copyTo and resize
        // need, so they write through it instead of allocating a new image.
        cv::Mat inner = padded(cv::Rect(lb.padLeft, lb.padTop, lb.newWidth, lb.newHeight));
        if (lb.newWidth == image.cols && lb.newHeight == image.rows)
            image.copyTo(inner);
        else
            cv::resize(image, inner, cv::Size(lb.newWidth, lb.newHeight), 0, 0, cv::INTER_LINEAR);
    }

    const size_t count = static_cast<size_t>(targetHeight) * static_cast<size_t>(targetWidth) * 3;
    ImageTensor tensor;
    // A buffer that is too small, the empty default included, is no error: the tensor then owns
    // its memory. A caller that needs the data in its buffer has to pass at least `count` floats.
    if (buffer.size() >= count) {
        tensor.data = buffer.data();
    } else {
        tensor.storage.resize(count);
        tensor.data = tensor.storage.data();
    }
    tensor.size = count;
    for (int row = 0; row < targetHeight; ++row)
        convertBgrRow(tensor.data + static_cast<size_t>(row) * targetWidth * 3, padded.ptr<uint8_t>(row), static_cast<size_t>(targetWidth));
    // Top and bottom are fractions of the height, left and right of the width. With 16 of 128 rows
    // on top the first is 0.125, and unletterboxY maps 0.125 back to 0.
    tensor.padding = {static_cast<double>(lb.padTop) / targetHeight, static_cast<double>(lb.padBottom) / targetHeight,
                      static_cast<double>(lb.padLeft) / targetWidth, static_cast<double>(lb.padRight) / targetWidth};
    return tensor;
}

void bgrBytesToSignedFloat32(std::span<float> buffer, std::span<const uint8_t> bytes, size_t pixelCount)
{
    if (bytes.size() < pixelCount * 3 || buffer.size() < pixelCount * 3)
        throw FaceArgumentError(QStringLiteral("Buffer too small for %1 pixels").arg(pixelCount));
    convertBgrRow(buffer.data(), bytes.data(), pixelCount);
}

std::vector<float> bgrBytesToSignedFloat32(std::span<const uint8_t> bytes, size_t pixelCount)
{
    std::vector<float> out(pixelCount * 3);
    bgrBytesToSignedFloat32(out, bytes, pixelCount);
    return out;
}

cv::Mat extractAlignedSquare(const cv::Mat &image, double centreX, double centreY, double size, double angle)
{
    const double rounded = std::round(size);
    // Written as a negated comparison so that a NaN size also ends here. 0.5 rounds to 1 and
    // passes; 0.4 gives an empty Mat.
    if (!(rounded >= 1))
        return {};
    const int s = static_cast<int>(rounded);
    // OpenCV takes degrees and counts counter-clockwise as positive, hence the conversion and the
    // minus sign.
    cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(centreX), static_cast<float>(centreY)),
                                             -angle * 180.0 / std::numbers::pi, 1.0);
    // The rotation leaves the centre where it was in the image; this shift moves it to the middle
    // of the output. With centreX 100 and s 64 it adds -68, so x = 100 lands on 32.
    matrix.at<double>(0, 2) += s / 2.0 - centreX;
    matrix.at<double>(1, 2) += s / 2.0 - centreY;
    cv::Mat square;
    cv::warpAffine(image, square, matrix, cv::Size(s, s), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return square;
}

// Returns one of the given points, not the mean itself, so the z of that point comes along. For x
// = 0, 1, 5 on one line the mean is 2, the squared distances are 4, 1, 9, and the second point is
// returned.
Point irisCenterFromPoints(const std::vector<Point> &points)
{
    if (points.empty())
        return Point{0, 0, 0.0};
    if (points.size() == 1)
        return points.front();
    double mx = 0;
    double my = 0;
    for (const Point &p : points) {
        mx += p.x;
        my += p.y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < points.size(); ++i) {
        const double dx = points[i].x - mx;
        const double dy = points[i].y - my;
        const double d = dx * dx + dy * dy;
        // The strict comparison keeps the first of equally near points. If NaN coordinates make
        // every comparison false, `best` stays 0.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return points[best];
}

} // namespace tolvic::face_detection_tflite
