#pragma once

#include "backend/text_exception.h"
#include "face_detection_tflite/camera_image.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

namespace tolvic {

using CameraImage = face_detection_tflite::CameraImage;

struct CameraDescription {
    QString id;
    QString name;
};

// The resolution the camera should deliver; what "high" means in pixels is the camera's choice.
enum class ResolutionPreset { low, medium, high, veryHigh, ultraHigh, max };

// A camera failure: `code` says what kind, the text describes it.
class CameraException : public TextException {
public:
    CameraException(QString code, const QString &description)
        : TextException(description)
        , m_code(std::move(code))
    {
    }
    const QString &code() const { return m_code; }

private:
    QString m_code;
};

// One opened camera. Everything runs on the UI thread; images arrive there.
class CameraController {
public:
    using ImageHandler = std::function<void(const CameraImage &image)>;

    virtual ~CameraController() = default;
    // Opens the camera; fails with CameraException when it cannot.
    virtual QCoro::Task<> initialize() = 0;
    // Every camera image goes to `onImage` until the stream is stopped.
    virtual QCoro::Task<> startImageStream(ImageHandler onImage) = 0;
    virtual QCoro::Task<> stopImageStream() = 0;
    virtual bool isStreamingImages() const = 0;
    // A still picture written to a file; answers the file's path.
    virtual QCoro::Task<QString> takePicture() = 0;
    virtual QCoro::Task<> dispose() = 0;
};

// The platform's cameras.
class CameraService {
public:
    virtual ~CameraService() = default;
    virtual QCoro::Task<std::vector<CameraDescription>> availableCameras() = 0;
    virtual std::unique_ptr<CameraController> createController(const CameraDescription &camera, ResolutionPreset preset,
                                                               bool enableAudio) = 0;
};

} // namespace tolvic
