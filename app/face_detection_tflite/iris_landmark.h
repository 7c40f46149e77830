#pragma once

#include "face_detection_tflite/face_landmark.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace tolvic::face_detection_tflite {

// One eye square cut from the mesh corners p and q: centre between them, side 2.3 |q − p|, angle of
// the line from p to q.
AlignedRoi eyeRoiFromCorners(const Point &p, const Point &q);

// Points of an eye square back into image pixels; for the mirrored second eye x becomes 1 − x first.
std::vector<ModelPoint> transformIrisToAbsolute(const std::vector<ModelPoint> &points, const AlignedRoi &eye, bool mirrored);

// The iris model: 71 eye-contour points and 5 iris points of one eye square.
class IrisLandmark final : public TfliteModelDisposable {
public:
    static std::unique_ptr<IrisLandmark> createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config = std::nullopt);
    static std::unique_ptr<IrisLandmark> createFromFile(const QString &path);

    // Points of every output in index order, not clamped.
    std::vector<ModelPoint> call(const cv::Mat &eyeSquare);

    // A one-off run for a worker: the model from `modelPath` on an encoded eye image. Answers
    // {"ok": true, "points": [[x, y, z], …]}, {"ok": false, "err": "decode_failed"} for an image that
    // does not decode, or {"ok": false, "err": <error>}.
    static QVariantMap isolateEntry(const QString &modelPath, const QByteArray &eyeCropBytes);

private:
    explicit IrisLandmark(LoadedInterpreter loaded);

    TensorFloat32Views m_views;
    std::map<int, std::vector<int>> m_outShapes;
};

} // namespace tolvic::face_detection_tflite
