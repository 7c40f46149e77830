#include "main/face_layer.h"

#include "backend/face/camera_service.h"
#include "backend/face/face_recognition_service.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include <QString>

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tolvic {

namespace {

constexpr const char *kLibrary = "libapp_face.so";

// The directory of the application's layer libraries: the one this program's core library
// was loaded from.
std::string layerDirectory()
{
    Dl_info info{};
    const void *inCore = reinterpret_cast<const void *>(&ServiceRegistry::instance);
    if (dladdr(inCore, &info) == 0 || info.dli_fname == nullptr)
        return {};
    const std::string path(info.dli_fname);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The face layer, loaded once; answers its handle.
void *faceLayer()
{
    static std::mutex mutex;
    static void *library = nullptr;
    std::lock_guard lock(mutex);
    if (library)
        return library;
    const std::string directory = layerDirectory();
    if (directory.empty())
        throw TextException(QStringLiteral("The face layer could not be loaded: the application's library directory is unknown"));
    const std::string path = directory + kLibrary;
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        throw TextException(QStringLiteral("The face layer could not be loaded: ") + QString::fromLocal8Bit(reason ? reason : path.c_str()));
    }
    return library;
}

// One of the face layer's entries: `void name(std::shared_ptr<Service> *made)`.
template<typename Service>
std::shared_ptr<Service> makeFromFaceLayer(const char *name)
{
    using Make = void (*)(std::shared_ptr<Service> *);
    const auto make = reinterpret_cast<Make>(dlsym(faceLayer(), name));
    if (!make)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry %1 is missing").arg(QLatin1String(name)));
    std::shared_ptr<Service> service;
    make(&service);
    return service;
}

} // namespace

std::shared_ptr<FaceRecognitionService> loadFaceRecognitionService()
{
    return makeFromFaceLayer<FaceRecognitionService>("tolvic_face_layer_make_recognition_service");
}

std::shared_ptr<CameraService> loadCameraService()
{
    return makeFromFaceLayer<CameraService>("tolvic_face_layer_make_camera_service");
}

bool isFaceLayerLoaded()
{
    const std::string path = layerDirectory() + kLibrary;
    void *loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!loaded)
        return false;
    dlclose(loaded);
    return true;
}

} // namespace tolvic
