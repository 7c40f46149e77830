/*
 * Runs the iris model on a square cut around one eye and maps its points back to the image.
 * eyeRoiFromCorners defines the square, call() runs the model on its pixels, and
 * transformIrisToAbsolute takes the resulting points back through the same square. isolateEntry
 * wraps loading, decoding and one run into a reply map.
 */
#include "face_detection_tflite/iris_landmark.h"

#include "backend/text_exception.h"
#include "face_detection_tflite/image_codec.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/interpreter.h"
#include "litert/interpreter_options.h"

#include <cmath>

namespace tolvic::face_detection_tflite {

// For corners (100, 50) and (140, 80) the centre is (120, 65), the distance 50, the side 115 and
// the angle about 0.64. Swapping p and q keeps centre and side but turns the angle by half a
// circle.
AlignedRoi eyeRoiFromCorners(const Point &p, const Point &q)
{
    return AlignedRoi{(p.x + q.x) / 2, (p.y + q.y) / 2, 2.3 * std::hypot(q.x - p.x, q.y - p.y), std::atan2(q.y - p.y, q.x - p.x)};
}

// Scales offsets from the square's middle to pixels, rotates them by theta and adds the centre.
// With size 100, centre (200, 100) and theta 0, the point (0.75, 0.5) lands on (225, 100), or on
// (175, 100) when mirrored. z passes through unscaled.
std::vector<ModelPoint> transformIrisToAbsolute(const std::vector<ModelPoint> &points, const AlignedRoi &eye, bool mirrored)
{
    const double c = std::cos(eye.theta);
    const double s = std::sin(eye.theta);
    std::vector<ModelPoint> out;
    out.reserve(points.size());
    for (const ModelPoint &p : points) {
        // Must come before the rotation: the flip is along the square's own x axis, not the
        // image's.
        const double x = mirrored ? 1 - p[0] : p[0];
        const double u = (x - 0.5) * eye.size;
        const double v = (p[1] - 0.5) * eye.size;
        out.push_back({eye.cx + u * c - v * s, eye.cy + u * s + v * c, p[2]});
    }
    return out;
}

IrisLandmark::IrisLandmark(LoadedInterpreter loaded)
    : TfliteModelDisposable(std::move(loaded))
{
    m_outShapes = collectOutputTensorInfo(*m_interpreter);
    m_views = TensorFloat32Views::capture(*m_interpreter);
}

std::unique_ptr<IrisLandmark> IrisLandmark::createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config)
{
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<IrisLandmark>(new IrisLandmark(loadModelInterpreter(bufferLoader(bytes), config)));
}

std::unique_ptr<IrisLandmark> IrisLandmark::createFromFile(const QString &path)
{
    InterpreterLoader loader = [path](const InterpreterOptions &options) { return Interpreter::fromFile(path, &options); };
    return std::unique_ptr<IrisLandmark>(new IrisLandmark(loadModelInterpreter(loader, PerformanceConfig{})));
}

std::vector<ModelPoint> IrisLandmark::call(const cv::Mat &eyeSquare)
{
    // Passing the model's first input view as the buffer makes the conversion write there
    // directly, so it has to come before invoke(). The tensor is kept for its padding, which the
    // unpacking below needs.
    const ImageTensor tensor = convertImageToTensor(eyeSquare, m_inputHeight, m_inputWidth, m_views.inputs().at(0));
    m_interpreter->invoke();
    std::vector<ModelPoint> points;
    for (const auto &output : m_views.outputs()) {
        std::vector<ModelPoint> part = unpackLandmarks(output, m_inputWidth, m_inputHeight, tensor.padding, false);
        points.insert(points.end(), part.begin(), part.end());
    }
    return points;
}

// Failures of the caught kinds become "ok": false replies instead of leaving the function. The
// model is loaded before the image is decoded, so a bad model path is reported even when the image
// is bad too.
QVariantMap IrisLandmark::isolateEntry(const QString &modelPath, const QByteArray &eyeCropBytes)
{
    QVariantMap reply;
    try {
        std::unique_ptr<IrisLandmark> model = createFromFile(modelPath);
        const cv::Mat image = decodeBgrImage(eyeCropBytes);
        if (image.empty()) {
            reply.insert(QStringLiteral("ok"), false);
            reply.insert(QStringLiteral("err"), QStringLiteral("decode_failed"));
            return reply;
        }
        QVariantList points;
        for (const ModelPoint &p : model->call(image))
            points.append(QVariant(QVariantList{p[0], p[1], p[2]}));
        model->dispose();
        reply.insert(QStringLiteral("ok"), true);
        reply.insert(QStringLiteral("points"), points);
    } catch (const TextException &e) {
        reply.insert(QStringLiteral("ok"), false);
        reply.insert(QStringLiteral("err"), e.text());
    } catch (const std::exception &e) {
        reply.insert(QStringLiteral("ok"), false);
        reply.insert(QStringLiteral("err"), QString::fromUtf8(e.what()));
    }
    return reply;
}

} // namespace tolvic::face_detection_tflite
