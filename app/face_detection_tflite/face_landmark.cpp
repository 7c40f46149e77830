/*
 * Finds the face square from a detection's key points, runs the mesh model on it and maps the
 * points back. Points pass through three spaces: input pixels of the model, fractions of the face
 * square, and image pixels. The padding reported when the input tensor is filled is needed to
 * leave the first, and the square's centre, size and angle to leave the second.
 */
#include "face_detection_tflite/face_landmark.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/interpreter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace tolvic::face_detection_tflite {

// Padding holds fractions of the input in the order top, bottom, left, right. With width 192 and
// 0.125 on the left and right, x = 48 gives (0.25 - 0.125) / 0.75, about 0.167.
std::vector<ModelPoint> unpackLandmarks(std::span<const float> values, int inputWidth, int inputHeight,
                                        const std::array<double, 4> &padding, bool clamp)
{
    const size_t count = values.size() / 3;
    std::vector<ModelPoint> points(count);
    const double top = padding[0];
    const double bottom = padding[1];
    const double left = padding[2];
    const double right = padding[3];
    for (size_t i = 0; i < count; ++i) {
        double x = (values[3 * i] / static_cast<double>(inputWidth) - left) / (1 - left - right);
        double y = (values[3 * i + 1] / static_cast<double>(inputHeight) - top) / (1 - top - bottom);
        if (clamp) {
            // NaN is tested first because std::clamp would pass it through.
            x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
            y = std::isnan(y) ? 0.0 : std::clamp(y, 0.0, 1.0);
        }
        points[i] = {x, y, static_cast<double>(values[3 * i + 2])};
    }
    return points;
}

// Eyes at (100, 100) and (140, 100) with the mouth at (120, 150) give sides of 3.6 * 50 = 180 and
// 4 * 40 = 160; 180 wins, and the centre is (120, 105).
AlignedRoi computeFaceAlignment(const Detection &detection, double width, double height)
{
    const double lx = detection[0] * width;
    const double ly = detection[1] * height;
    const double rx = detection[2] * width;
    const double ry = detection[3] * height;
    const double mx = detection[6] * width;
    const double my = detection[7] * height;
    const double theta = std::atan2(ry - ly, rx - lx);
    const double ex = (lx + rx) / 2;
    const double ey = (ly + ry) / 2;
    const double dx = mx - ex;
    const double dy = my - ey;
    const double size = std::max(3.6 * std::hypot(dx, dy), 4.0 * std::hypot(rx - lx, ry - ly));
    return AlignedRoi{ex + 0.1 * dx, ey + 0.1 * dy, size, theta};
}

// Shifts to the square's middle, scales, then rotates by theta, so (0.5, 0.5) lands on (cx, cy).
std::vector<Point> transformMeshToAbsolute(const std::vector<ModelPoint> &points, double cx, double cy, double size, double theta)
{
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    std::vector<Point> out;
    out.reserve(points.size());
    for (const ModelPoint &p : points) {
        const double u = (p[0] - 0.5) * size;
        const double v = (p[1] - 0.5) * size;
        out.push_back(Point{cx + u * c - v * s, cy + u * s + v * c, p[2] * size});
    }
    return out;
}

FaceLandmark::FaceLandmark(LoadedInterpreter loaded)
    : TfliteModelDisposable(std::move(loaded))
{
}

std::unique_ptr<FaceLandmark> FaceLandmark::createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config)
{
    std::unique_ptr<FaceLandmark> model(new FaceLandmark(loadModelInterpreter(bufferLoader(bytes), config)));
    model->initializeTensors();
    return model;
}

// Picks the output with the most values among those divisible by 3. A single score is skipped,
// since 1 is not divisible by 3, and on a tie the first index stays.
void FaceLandmark::initializeTensors()
{
    m_outShapes = collectOutputTensorInfo(*m_interpreter);
    long best = -1;
    for (const auto &[index, shape] : m_outShapes) {
        const long count = std::accumulate(shape.begin(), shape.end(), 1L, std::multiplies<long>());
        if (count % 3 == 0 && count > best) {
            best = count;
            m_bestIdx = index;
        }
    }
    if (best < 0)
        throw FaceStateError(QStringLiteral("The face mesh model has no output of x, y, z triples"));
    m_views = TensorFloat32Views::capture(*m_interpreter);
}

std::vector<ModelPoint> FaceLandmark::call(const cv::Mat &faceSquare)
{
    const std::span<float> input = m_views.inputs().at(0);
    // The returned padding belongs to this very image and must go into the unpacking below.
    const ImageTensor tensor = convertImageToTensor(faceSquare, m_inputHeight, m_inputWidth, input);
    m_interpreter->invoke();
    return unpackLandmarks(m_views.outputs().at(static_cast<size_t>(m_bestIdx)), m_inputWidth, m_inputHeight, tensor.padding, true);
}

} // namespace tolvic::face_detection_tflite
