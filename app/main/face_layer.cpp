#include "main/face_layer.h"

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

using MakeService = void (*)(std::shared_ptr<FaceRecognitionService> *);

MakeService faceLayerEntry()
{
    static std::mutex mutex;
    static MakeService entry = nullptr;
    std::lock_guard lock(mutex);
    if (entry)
        return entry;
    const std::string directory = layerDirectory();
    if (directory.empty())
        throw TextException(QStringLiteral("The face layer could not be loaded: the application's library directory is unknown"));
    const std::string path = directory + kLibrary;
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        throw TextException(QStringLiteral("The face layer could not be loaded: ") + QString::fromLocal8Bit(reason ? reason : path.c_str()));
    }
    entry = reinterpret_cast<MakeService>(dlsym(library, "tolvic_face_layer_make_recognition_service"));
    if (!entry)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry is missing in ") + QString::fromStdString(path));
    return entry;
}

} // namespace

std::shared_ptr<FaceRecognitionService> loadFaceRecognitionService()
{
    std::shared_ptr<FaceRecognitionService> service;
    faceLayerEntry()(&service);
    return service;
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
