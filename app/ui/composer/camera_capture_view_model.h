#pragma once

#include "backend/async/detached.h"
#include "ui/components/view_model.h"

#include <QElapsedTimer>
#include <QImage>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tolvic {

namespace face_detection_tflite {
struct CameraImage;
}

class CameraController;
class CameraService;

struct CameraCaptureState {
    bool isInitializing = true;
    bool isCapturing = false;
    bool isCameraReady = false;
    std::optional<QString> cameraError;
    bool operator==(const CameraCaptureState &) const = default;
};

// The "Take a photo" dialog's camera: opens the first camera of the registered CameraService
// when the dialog is shown (the cameras' library is loaded then, not at start), takes one still
// picture on "Capture" and stores its bytes unchanged as "camera_<ms since the epoch>.png" in the
// temporary directory; `captured` hands the attachment to the pane. While the camera is open its
// newest picture is `preview` (at most ten a second). Closing releases the camera.
class CameraCaptureViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool isInitializing READ isInitializing NOTIFY stateChanged)
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY stateChanged)
    Q_PROPERTY(bool isCameraReady READ isCameraReady NOTIFY stateChanged)
    Q_PROPERTY(QString cameraError READ cameraErrorText NOTIFY stateChanged)
    Q_PROPERTY(bool canCapture READ canCapture NOTIFY stateChanged)
    Q_PROPERTY(QImage preview READ preview NOTIFY previewChanged)

public:
    explicit CameraCaptureViewModel(QObject *parent = nullptr);
    ~CameraCaptureViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    const CameraCaptureState &state() const { return m_state; }
    bool isInitializing() const { return m_state.isInitializing; }
    bool isCapturing() const { return m_state.isCapturing; }
    bool isCameraReady() const { return m_state.isCameraReady; }
    QString cameraErrorText() const { return m_state.cameraError.value_or(QString()); }
    bool canCapture() const { return !m_state.isCapturing && !m_state.isInitializing && !m_state.cameraError && m_state.isCameraReady; }

    // Opens the camera (QML does this when the dialog's content is complete).
    QImage preview() const { return m_preview; }

    Q_INVOKABLE void startCamera();
    Q_INVOKABLE void capture();

signals:
    void stateChanged();
    // The picture as a pending attachment {filename, path, thumbPath, type}.
    void captured(const QVariantMap &attachment);
    void previewChanged();

protected:
    void onClose() override;

private:
    GuardedTask doStart();
    GuardedTask doCapture();
    void setState(CameraCaptureState next);
    void showFrame(const face_detection_tflite::CameraImage &image);

    CameraCaptureState m_state;
    std::shared_ptr<CameraService> m_cameras;
    std::shared_ptr<CameraController> m_camera;
    bool m_started = false;
    QImage m_preview;
    QElapsedTimer m_sincePreview; // invalid until the first picture
};

} // namespace tolvic
