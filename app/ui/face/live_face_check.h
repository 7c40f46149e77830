#pragma once

#include "backend/face/camera_service.h"
#include "ui/face/face_operations.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class CameraHelper;

// The message list's live face check: the camera runs only while protected content is on screen
// (a protected message visible in the list, or a protected preview open), and its frames are
// verified one at a time against the signed-in user's face data. One frame without a match makes
// the check fail again; a failing check pauses voice playback. Frames that come while one is being
// verified are dropped, never queued.
class LiveFaceCheck : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        FaceOperations face;
        std::function<QString()> signedInUserId;
        // The face data of the user row with that id, none when missing.
        std::function<QCoro::Task<std::optional<QString>>(QString userId)> readFaceData;
        std::function<std::shared_ptr<CameraService>()> cameras;
        // Pauses voice playback (the media playback coordinator); not awaited.
        std::function<void()> pauseAudio;
        std::function<void(const QString &text)> showError;
    };

    explicit LiveFaceCheck(Dependencies dependencies, QObject *parent = nullptr);
    // As dispose().
    ~LiveFaceCheck() override;

    // Whether a protected message is on screen (the list reports it after every layout change).
    void setProtectedMessageVisible(bool visible);
    // A protected preview opened (true) or closed (false).
    void protectedPreviewVisibilityChanged(bool visible);
    // The list goes away: the camera is released, false is published once, nothing more follows.
    void dispose();

    bool isFaceVerified() const { return m_isFaceVerified; }
    bool isCameraWanted() const { return m_hasVisibleProtectedMessage || m_protectedPreviewCount > 0; }
    bool hasCamera() const { return m_camera != nullptr; }
    bool isVerifyingFrame() const { return m_isVerifyingFrame; }
    int protectedPreviewCount() const { return m_protectedPreviewCount; }

    // For the coroutines below.
    bool isDisposed() const { return m_disposed; }
    int startGeneration() const { return m_startGeneration; }
    void setStoredFaceData(std::optional<QString> faceData) { m_storedFaceData = std::move(faceData); }
    const std::optional<QString> &storedFaceData() const { return m_storedFaceData; }
    bool faceServiceReady() const { return m_isFaceServiceInitialized; }
    void setFaceServiceReady() { m_isFaceServiceInitialized = true; }
    void setFaceVerified(bool verified);
    void openCamera(int generation);
    void finishFrame(bool matched);
    const Dependencies &dependencies() const { return m_deps; }

signals:
    // Every change of the verified flag, and false when the list goes away.
    void verificationChanged(bool verified);
    // The camera was opened or released.
    void cameraChanged();

private:
    void syncCapture(bool wasWanted);
    void startVerification();
    void stopVerification();
    void onFrameCaptured(const CameraImage &frame);

    Dependencies m_deps;
    bool m_hasVisibleProtectedMessage = false;
    int m_protectedPreviewCount = 0;
    bool m_isFaceVerified = false;
    bool m_isVerifyingFrame = false;
    bool m_isFaceServiceInitialized = false;
    bool m_disposed = false;
    // Each start and stop moves it on, so that a start that waited learns it is stale.
    int m_startGeneration = 0;
    bool m_starting = false;
    std::optional<QString> m_storedFaceData;
    std::unique_ptr<CameraHelper, void (*)(CameraHelper *)> m_camera;
};

} // namespace tolvic
