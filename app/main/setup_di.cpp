#include "main/setup_di.h"

#include "backend/async/clock.h"
#include "backend/box/box_store.h"
#include "backend/face/camera_service.h"
#include "backend/face/face_recognition_service.h"
#include "backend/face/video_frame_reader.h"
#include "main/face_layer.h"
#include "backend/logger.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/platform/qt_connectivity_monitor.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/messages/saved_geofence_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "backend/update/update_repository.h"
#include "main/startup.h"
#include "ui/update/update_view_model.h"

#include <QCoreApplication>

namespace tolvic {

namespace {

// The frame rate of a local run's camera videos (TOLVIC_CAMERA_VIDEO).
constexpr double kCameraVideoFramesPerSecond = 30;

// The notification service of the last call, while it stays registered.
std::weak_ptr<LocalNotificationService> &registeredByUs()
{
    static std::weak_ptr<LocalNotificationService> service;
    return service;
}

} // namespace

std::shared_ptr<LocalNotificationService> _setupDI(SetupDIOptions options)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    const std::shared_ptr<LocalNotificationService> earlier = registeredByUs().lock();
    if (earlier && registry.tryFind<LocalNotificationService>() == earlier) {
        logger().w(QStringLiteral("The services are registered already; nothing is registered again"));
        return earlier;
    }

    Clock &clock = options.clock ? *options.clock : Clock::system();
    const auto row = [&options](const char *type) {
        if (options.onRow)
            options.onRow(QString::fromLatin1(type));
    };

    // Sign-in and sign-out share the controller of the running sign-in.
    row("AuthRepository");
    auto sessions = std::make_shared<SessionController>(clock);
    auto auth = std::make_shared<AuthRepositoryImpl>(sessions, clock);
    // A sign-in makes the call view model when none is registered.
    sessions->setOnStarted([&clock] { ensureCallViewModel(clock); });
    registry.put<SessionController>(sessions);
    registry.put<AuthRepository>(auth);
    registry.put<SignOutHandler>(auth);

    row("SyncRepository");
    auto sync = registry.put<SyncRepository>(std::make_shared<SyncRepositoryImpl>(clock));

    row("WsRepository");
    registry.put<WsRepository>(std::make_shared<WsRepositoryImpl>(sync));

    row("LocalNotificationService");
    std::shared_ptr<LocalNotificationService> notifications =
        registry.put<LocalNotificationService>(std::make_shared<LocalNotificationServiceImpl>(options.notifications, clock));

    // Downloads and attachments: the attachment layer registers its services here once it exists.
    row("DownloadManager");
    row("AttachmentRepository");
    // Conversations: no repository of its own yet; its work is done by the sync handlers.
    row("ConversationRepository");
    // The message repository belongs to a sign-in here: the session controller registers it when
    // a sign-in starts and removes it at sign-out.
    row("MessageRepository");

    row("NetworkListenerRepository");
    registry.put<NetworkListenerRepository>(
        std::make_shared<NetworkListenerRepositoryImpl>(std::make_shared<QtConnectivityMonitor>(), clock));

    row("SavedGeofenceRepository");
    registry.put<SavedGeofenceRepository>(std::make_shared<SavedGeofenceRepositoryImpl>(BoxStore::instance(), clock));

    // The user repository, like the message repository, is made per sign-in by the session controller.
    row("UserRepository");

    // Made at its first lookup, with the face layer, which only then comes into the process.
    row("FaceRecognitionService");
    registry.lazyPut<FaceRecognitionService>(&loadFaceRecognitionService);
    // The cameras the face screens open: Qt Multimedia's, from the same layer, or the videos a
    // local run names in TOLVIC_CAMERA_VIDEO (a machine without a camera).
    if (const QStringList videos = cameraVideosFromEnvironment(); !videos.isEmpty())
        registry.lazyPut<CameraService>([videos] { return loadVideoCamera(videos, kCameraVideoFramesPerSecond); });
    else
        registry.lazyPut<CameraService>(&loadCameraService);
    // Videos' first frames for the attachment thumbnails (FFmpeg, from the same layer).
    registry.lazyPut<VideoFrameReader>(&loadVideoFrameReader);

    row("UpdateRepository");
    auto updates = registry.put<UpdateRepository>(std::make_shared<UpdateRepositoryImpl>(QCoreApplication::applicationVersion()));

    row("UpdateViewModel");
    registry.put<UpdateViewModel>(std::make_shared<UpdateViewModel>(updates, clock));

    registeredByUs() = notifications;
    return notifications;
}

} // namespace tolvic
