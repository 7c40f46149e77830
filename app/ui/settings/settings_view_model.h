#pragma once

#include "backend/database/live_query.h"
#include "ui/face/face_operations.h"
#include "ui/components/view_model.h"
#include "ui/settings/settings_state.h"

#include <QImage>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class AuthRepository;
class CameraService;
class FaceCaptureCamera;
class ScreenNavigator;
class UserRepository;

// The settings screen: the profile, the account, the help pages and the sign-out; the face
// re-enrolment that also sets the profile picture; a hidden face check while the screen is open.
// Changing or clearing the face needs the hidden check to have seen the enrolled user.
class SettingsViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /settings route")
    Q_PROPERTY(tolvic::SettingsState state READ state NOTIFY stateChanged)
    // "Update Profile Picture" and "Clear Face Registration Data" may be used.
    Q_PROPERTY(bool canChangeFace READ canChangeFace NOTIFY stateChanged)
    // The hidden verification camera runs.
    Q_PROPERTY(bool hiddenCameraActive READ hiddenCameraActive NOTIFY stateChanged)
    // The help pages: {title, icon, url} each; empty when no valid help address is configured.
    Q_PROPERTY(QVariantList helpLinks READ helpLinks CONSTANT)
    // The re-enrolment camera's line: its error, "Capturing frames...", "Processing frame...",
    // or empty while it starts or when there is no camera.
    Q_PROPERTY(QString reenrollmentCameraText READ reenrollmentCameraText NOTIFY camerasChanged)
    // The overlay camera's newest picture (null while it has none or is closed).
    Q_PROPERTY(QImage reenrollmentPreview READ reenrollmentPreview NOTIFY reenrollmentPreviewChanged)

public:
    struct Dependencies {
        std::shared_ptr<UserRepository> users;
        std::shared_ptr<AuthRepository> auth;
        FaceOperations face;
        std::shared_ptr<ScreenNavigator> navigator;
        // The https (or, for the local server, loopback http) base of the help pages.
        QString helpCenterBaseUrl;
        // Hands an address to the system's browser; answers whether that worked.
        std::function<bool(const QUrl &)> openExternal;
        // The cameras of the hidden check (a frame every 400 ms) and of the re-enrolment (every
        // 200 ms, paused while a frame is processed); the two never run at once. None: no camera,
        // frames come only through verifyFrame and submitReEnrollmentFrame.
        std::shared_ptr<CameraService> cameras;
    };

    explicit SettingsViewModel(Dependencies dependencies, QObject *parent = nullptr);
    ~SettingsViewModel() override;

    const SettingsState &state() const { return m_state; }
    bool canChangeFace() const;
    bool hiddenCameraActive() const { return m_state.hasFace() && !m_state.isReenrollmentActive; }
    QVariantList helpLinks() const { return m_helpLinks; }
    QString reenrollmentCameraText() const;
    FaceCaptureCamera *hiddenCamera() const { return m_hiddenCamera.get(); }
    FaceCaptureCamera *reenrollmentCamera() const { return m_reenrollmentCamera.get(); }

    Q_INVOKABLE void selectSection(int section);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void clearFaceRegistrationData();
    void verifyFrame(const CameraImage &frame);
    void handleVerificationCameraError(const std::optional<QString> &message);
    Q_INVOKABLE void startReEnrollment();
    void submitReEnrollmentFrame(const CameraImage &frame);
    Q_INVOKABLE void cancelReEnrollment();
    void handleReEnrollmentCameraError(const std::optional<QString> &message);
    // Opens the help page at `index` of helpLinks in the browser.
    Q_INVOKABLE void openHelpLink(int index);

    // The help pages' addresses under `baseUrl`; none when it is not an absolute http(s) address
    // without query or fragment.
    static QVariantList helpLinksFor(const QString &baseUrl);

    // Used by the view model's own tasks.
    void applyChanges(const SettingsState::Changes &changes);
    void finishVerification();
    void setReenrollmentAcceptsFrames(bool accepts) { m_reenrollmentAcceptsFrames = accepts; }
    void setFaceRecognitionReady() { m_faceRecognitionReady = true; }
    bool faceRecognitionReady() const { return m_faceRecognitionReady; }
    QImage reenrollmentPreview() const { return m_reenrollmentPreview; }

signals:
    void stateChanged();
    void camerasChanged();
    void reenrollmentPreviewChanged();

protected:
    void onClose() override;

private:
    void emitState(SettingsState next);
    void onUser(const std::optional<User> &user);
    void syncCameras();
    void setReenrollmentPreview(QImage image);

    Dependencies m_deps;
    QVariantList m_helpLinks;
    SettingsState m_state;
    LiveQuery m_userQuery;
    bool m_faceRecognitionReady = false;
    bool m_frameVerificationBusy = false;
    bool m_reenrollmentAcceptsFrames = false;
    std::unique_ptr<FaceCaptureCamera, void (*)(FaceCaptureCamera *)> m_hiddenCamera;
    std::unique_ptr<FaceCaptureCamera, void (*)(FaceCaptureCamera *)> m_reenrollmentCamera;
    bool m_reenrollmentCameraStreams = false;
    QImage m_reenrollmentPreview;
    bool m_cameraSyncQueued = false;
};

} // namespace tolvic
