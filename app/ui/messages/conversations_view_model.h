#pragma once

#include "backend/face/camera_service.h"
#include "ui/face/face_operations.h"
#include "ui/components/view_model.h"

#include <QImage>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tolvic {

// The messages screen's state: the open conversation, the sidebar's search text and the state of
// the face-enrolment gate (whose events come with the gate).
struct MessagesState {
    std::optional<QString> selectedConversationId;
    QString searchQuery;
    bool isCheckingFaceEnrollment = true;
    bool isFaceEnrollmentRequired = false;
    bool hasAcknowledgedFaceEnrollmentInstructions = false;
    bool isFaceEnrollmentProcessing = false;
    int enrolledFaceFrames = 0;
    int requiredFaceFrames = 0;
    std::optional<QString> faceEnrollmentError;
    bool shouldShowFaceEnrollmentSuccess = false;

    // Fields not given keep their value; the nullable ones take an explicit none.
    struct Changes {
        std::optional<std::optional<QString>> selectedConversationId{};
        std::optional<QString> searchQuery{};
        std::optional<bool> isCheckingFaceEnrollment{};
        std::optional<bool> isFaceEnrollmentRequired{};
        std::optional<bool> hasAcknowledgedFaceEnrollmentInstructions{};
        std::optional<bool> isFaceEnrollmentProcessing{};
        std::optional<int> enrolledFaceFrames{};
        std::optional<int> requiredFaceFrames{};
        std::optional<std::optional<QString>> faceEnrollmentError{};
        std::optional<bool> shouldShowFaceEnrollmentSuccess{};
    };
    MessagesState copyWith(const Changes &changes) const;
    bool operator==(const MessagesState &) const = default;
    QString toString() const;
};

struct ConversationSelectedEvent {
    QString conversationId;
    bool operator==(const ConversationSelectedEvent &) const = default;
};
struct ConversationUnselectedEvent {
    bool operator==(const ConversationUnselectedEvent &) const = default;
};
struct SearchQueryChangedEvent {
    QString query;
    bool operator==(const SearchQueryChangedEvent &) const = default;
};
// The face-enrolment gate's events.
struct FaceEnrollmentCheckRequestedEvent {
    bool operator==(const FaceEnrollmentCheckRequestedEvent &) const = default;
};
struct FaceEnrollmentInstructionsAcceptedEvent {
    bool operator==(const FaceEnrollmentInstructionsAcceptedEvent &) const = default;
};
struct FaceEnrollmentFrameSubmittedEvent {
    CameraImage frame;
};
struct FaceEnrollmentCameraErrorChangedEvent {
    std::optional<QString> message;
    bool operator==(const FaceEnrollmentCameraErrorChangedEvent &) const = default;
};
struct FaceEnrollmentSuccessDialogShownEvent {
    bool operator==(const FaceEnrollmentSuccessDialogShownEvent &) const = default;
};
using MessagesEvent =
    std::variant<ConversationSelectedEvent, ConversationUnselectedEvent, SearchQueryChangedEvent, FaceEnrollmentCheckRequestedEvent,
                 FaceEnrollmentInstructionsAcceptedEvent, FaceEnrollmentFrameSubmittedEvent, FaceEnrollmentCameraErrorChangedEvent,
                 FaceEnrollmentSuccessDialogShownEvent>;
QString toString(const MessagesEvent &event);

class FaceCaptureCamera;

// What the face-enrolment gate needs: the face service, the signed-in user's row (read once,
// and the face data written), and the cameras of the capture view. Each is looked up when first
// used, so the face layer comes into the process only for a user who has to enrol.
struct FaceEnrollmentDependencies {
    FaceOperations face;
    std::function<QString()> signedInUserId;
    // The face data of the user row with that id: none when the row or its face data is missing.
    std::function<QCoro::Task<std::optional<QString>>(QString userId)> readFaceData;
    // Writes the face data into the signed-in user's row.
    std::function<QCoro::Task<>(QString faceData)> storeFaceData;
    // None: frames come only through FaceEnrollmentFrameSubmittedEvent.
    std::function<std::shared_ptr<CameraService>()> cameras;
};

// The view model of "/messages": which conversation is open, what the sidebar searches for, and
// the face-enrolment gate. Made by the route's binding with the route's argument, a conversation
// id that is opened at once, and the gate's dependencies (without them there is no gate: the
// screens' own tests).
class ConversationsViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /messages route")
    Q_PROPERTY(QString selectedConversationId READ selectedConversationIdText NOTIFY stateChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY stateChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY stateChanged)
    // The gate: shown, which view, and its texts.
    Q_PROPERTY(bool faceGateShown READ faceGateShown NOTIFY stateChanged)
    Q_PROPERTY(bool isCheckingFaceEnrollment READ isCheckingFaceEnrollment NOTIFY stateChanged)
    Q_PROPERTY(bool showsFaceEnrollmentInstructions READ showsFaceEnrollmentInstructions NOTIFY stateChanged)
    Q_PROPERTY(bool showsFaceEnrollmentCapture READ showsFaceEnrollmentCapture NOTIFY stateChanged)
    Q_PROPERTY(QString faceEnrollmentStepText READ faceEnrollmentStepText NOTIFY stateChanged)
    Q_PROPERTY(QString faceEnrollmentCountText READ faceEnrollmentCountText NOTIFY stateChanged)
    Q_PROPERTY(double faceEnrollmentProgress READ faceEnrollmentProgress NOTIFY stateChanged)
    Q_PROPERTY(QString faceEnrollmentErrorText READ faceEnrollmentErrorText NOTIFY stateChanged)
    Q_PROPERTY(bool shouldShowFaceEnrollmentSuccess READ shouldShowFaceEnrollmentSuccess NOTIFY stateChanged)
    // The capture view's camera: its state line ("Capturing frames...", "Processing frame...",
    // an error, or empty while it starts) and its newest picture.
    Q_PROPERTY(QString faceEnrollmentCameraText READ faceEnrollmentCameraText NOTIFY faceEnrollmentCameraChanged)
    Q_PROPERTY(bool faceEnrollmentCameraFailed READ faceEnrollmentCameraFailed NOTIFY faceEnrollmentCameraChanged)
    Q_PROPERTY(QImage faceEnrollmentPreview READ faceEnrollmentPreview NOTIFY faceEnrollmentPreviewChanged)

public:
    explicit ConversationsViewModel(std::optional<QString> initialConversationId, QObject *parent = nullptr);
    // With the gate: the enrolment check starts at once.
    ConversationsViewModel(std::optional<QString> initialConversationId, FaceEnrollmentDependencies face, QObject *parent = nullptr);
    ~ConversationsViewModel() override;

    const MessagesState &state() const { return m_state; }
    void add(const MessagesEvent &event);

    QString selectedConversationIdText() const { return m_state.selectedConversationId.value_or(QString()); }
    bool hasSelection() const { return m_state.selectedConversationId.has_value(); }
    QString searchQuery() const { return m_state.searchQuery; }

    Q_INVOKABLE void selectConversation(const QString &conversationId) { add(ConversationSelectedEvent{conversationId}); }
    Q_INVOKABLE void unselectConversation() { add(ConversationUnselectedEvent{}); }
    Q_INVOKABLE void changeSearchQuery(const QString &query) { add(SearchQueryChangedEvent{query}); }

    bool hasFaceGate() const { return m_face.has_value(); }
    bool faceGateShown() const { return hasFaceGate() && (m_state.isCheckingFaceEnrollment || m_state.isFaceEnrollmentRequired); }
    bool isCheckingFaceEnrollment() const { return m_state.isCheckingFaceEnrollment; }
    bool showsFaceEnrollmentInstructions() const;
    bool showsFaceEnrollmentCapture() const;
    QString faceEnrollmentStepText() const { return faceEnrollmentStepText(m_state.enrolledFaceFrames, m_state.requiredFaceFrames); }
    QString faceEnrollmentCountText() const;
    double faceEnrollmentProgress() const;
    QString faceEnrollmentErrorText() const { return m_state.faceEnrollmentError.value_or(QString()); }
    bool shouldShowFaceEnrollmentSuccess() const { return m_state.shouldShowFaceEnrollmentSuccess; }
    QString faceEnrollmentCameraText() const;
    bool faceEnrollmentCameraFailed() const;
    QImage faceEnrollmentPreview() const { return m_preview; }
    bool isFaceRecognitionInitialized() const { return m_isFaceRecognitionInitialized; }
    FaceCaptureCamera *faceEnrollmentCamera() const { return m_camera.get(); }

    // The capture view's step text for `enrolled` of `required` frames.
    static QString faceEnrollmentStepText(int enrolled, int required);

    Q_INVOKABLE void acceptFaceEnrollmentInstructions() { add(FaceEnrollmentInstructionsAcceptedEvent{}); }
    Q_INVOKABLE void faceEnrollmentSuccessDialogClosed() { add(FaceEnrollmentSuccessDialogShownEvent{}); }
    // "Retry camera access" / "Restart Camera".
    Q_INVOKABLE void restartFaceEnrollmentCamera();

    // The gate's coroutines report back through these.
    void applyChanges(const MessagesState::Changes &changes);
    void setFaceRecognitionInitialized() { m_isFaceRecognitionInitialized = true; }

signals:
    void stateChanged();
    void faceEnrollmentCameraChanged();
    void faceEnrollmentPreviewChanged();

protected:
    void onClose() override;

private:
    void emitState(MessagesState next);
    void handleFrame(const CameraImage &frame);
    // The capture view's camera is open exactly while the capture view is shown; frames flow
    // while no frame is being processed.
    void syncCamera();
    void syncCameraOnce();
    void showPreview(const CameraImage &frame);

    MessagesState m_state;
    std::optional<FaceEnrollmentDependencies> m_face;
    bool m_isFaceRecognitionInitialized = false;
    std::unique_ptr<FaceCaptureCamera, void (*)(FaceCaptureCamera *)> m_camera;
    bool m_cameraStreams = false;
    bool m_syncingCamera = false;
    bool m_syncCameraAgain = false;
    QImage m_preview;
};

} // namespace tolvic
