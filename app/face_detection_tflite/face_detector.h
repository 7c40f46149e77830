#pragma once

#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_detector_worker.h"
#include "face_detection_tflite/face_types.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic::face_detection_tflite {

// The model files the engine loads, by asset name.
inline constexpr const char *kFaceDetectionModelAsset = "face_detection_back.tflite";
inline constexpr const char *kFaceMeshModelAsset = "face_landmark.tflite";
inline constexpr const char *kIrisModelAsset = "iris_landmark.tflite";
inline constexpr const char *kFaceEmbeddingModelAsset = "mobilefacenet.tflite";

// Reads a model asset by name.
using ModelAssetLoader = std::function<QByteArray(const QString &name)>;

// The shipped model folder: "assets/models" beside the executable.
QString modelAssetDirectory();
// Reads "<modelAssetDirectory()>/<name>"; fails with TextException "Unable to load asset: <name>".
QByteArray loadModelAsset(const QString &name);

// What one frame gave: the faces, and the embedding when exactly one face was found and it could
// be computed.
struct FaceDetectionResult {
    std::optional<std::vector<float>> embedding;
    std::vector<Face> faces;
};

// The engine facade: owns the detection worker thread, hands it camera frames and turns its
// replies into faces and an embedding. Held by shared_ptr (its tasks keep it alive).
class FaceDetector : public std::enable_shared_from_this<FaceDetector> {
public:
    explicit FaceDetector(ModelAssetLoader loader = loadModelAsset);
    virtual ~FaceDetector();

    // A new facade, initialised.
    static QCoro::Task<std::shared_ptr<FaceDetector>> create(ModelAssetLoader loader = loadModelAsset);

    // Loads the four models and starts the worker; fails with "FaceDetector already initialized"
    // when ready. A failed start keeps no worker, so a later call may try again.
    QCoro::Task<> initialize();
    bool isReady() const;

    // Faces and embedding of one camera image; an image whose layout is not supported gives no
    // faces and no embedding without a request.
    virtual QCoro::Task<FaceDetectionResult> detectAndEmbedFromCameraImage(CameraImage image);

    FaceDetectorWorker *worker() const { return m_worker.get(); }

    // The request fields of a frame (bytes, width, height, strideCols, conversion, rotation null).
    static QVariantMap cameraFrameFields(CameraFrame frame);
    // Face records of a reply back into faces (numbers as int or float; a trailing incomplete
    // triple of mesh or iris floats is dropped).
    static std::vector<Face> deserializeFacesFast(const QVariantList &records);

private:
    ModelAssetLoader m_loader;
    std::unique_ptr<FaceDetectorWorker> m_worker;
};

} // namespace tolvic::face_detection_tflite
