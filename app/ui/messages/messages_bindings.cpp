/*
 * Registers how the conversations view model is built and, with the gate on, supplies the
 * functions it needs for face data. dependencies() only hands over a factory; the route argument
 * and the face service are looked up when that factory runs, the user repository and the cameras
 * when their functions are called.
 */
#include "ui/messages/messages_bindings.h"

#include "backend/face/camera_service.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_context.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"
#include "ui/messages/conversations_view_model.h"

namespace tolvic {

namespace {

std::shared_ptr<UserRepository> userRepository()
{
    // Looked up anew on each call. A missing repository throws, and from the two coroutines below
    // the exception reaches whoever awaits them.
    auto users = ServiceRegistry::instance().tryFind<UserRepository>();
    if (!users)
        throw std::runtime_error("No user repository is registered");
    return users;
}

QCoro::Task<std::optional<QString>> readFaceData(QString userId)
{
    const std::optional<User> user = co_await userRepository()->getUser(userId).getSingleOrNull();
    std::optional<QString> faceData;
    if (user)
        faceData = user->faceData;
    co_return faceData;
}

QCoro::Task<> storeFaceData(QString faceData)
{
    co_await userRepository()->updateCurrentUserFaceData(faceData);
}

FaceEnrollmentDependencies registeredFaceEnrollment()
{
    FaceEnrollmentDependencies face;
    face.face = FaceOperations::registered();
    face.readFaceData = &readFaceData;
    face.storeFaceData = &storeFaceData;
    face.signedInUserId = [] { return signedInUserId(); };
    face.cameras = [] { return ServiceRegistry::instance().tryFind<CameraService>(); };
    return face;
}

} // namespace

void MessagesBindings::dependencies() const
{
    // Copies the flag instead of capturing `this`, since the factory may run after the struct is
    // gone.
    ServiceRegistry::instance().lazyPut<ConversationsViewModel>([gate = faceEnrollmentGate] {
        std::optional<QString> conversationId;
        if (const auto navigator = ServiceRegistry::instance().tryFind<ScreenNavigator>()) {
            const QVariant argument = navigator->currentRouteArgument();
            // Only a text that is not empty names a conversation; with any other argument the view
            // model gets no id.
            if (argument.typeId() == QMetaType::QString && !argument.toString().isEmpty())
                conversationId = argument.toString();
        }
        if (!gate)
            return makeViewModel<ConversationsViewModel>(conversationId);
        return makeViewModel<ConversationsViewModel>(conversationId, registeredFaceEnrollment());
    });
}

void MessagesBindings::unbind()
{
    ServiceRegistry::instance().remove<ConversationsViewModel>();
}

} // namespace tolvic
