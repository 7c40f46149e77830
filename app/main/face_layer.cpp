/*
 * Loads the face and media libraries on demand and turns their exported C entries into service
 * objects. Each request gets a library handle from loadedLayer(), looks an entry up by name and
 * lets that entry fill in a result owned by the caller. The microphone goes a step further: its
 * source can be handed out without loading anything, and its start callback does the loading.
 * Handles are kept for the life of the process, so code and objects from a layer stay usable.
 */
#include "main/face_layer.h"

#include "backend/face/camera_service.h"
#include "backend/face/face_recognition_service.h"
#include "backend/face/microphone_pcm_source.h"
#include "backend/face/video_frame_reader.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include <QString>
#include <QtGlobal>

#include <tolvic_native.h>

#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace tolvic {

namespace {

constexpr const char *kFaceLibrary = "libapp_face.so";
constexpr const char *kMediaLibrary = "libapp_media.so";

// The directory of the application's layer libraries: the one this program's core library
// was loaded from.
std::string layerDirectory()
{
    Dl_info info{};
    // The address of a function in the core library is enough for dladdr() to name the file that
    // holds it.
    const void *inCore = reinterpret_cast<const void *>(&ServiceRegistry::instance);
    if (dladdr(inCore, &info) == 0 || info.dli_fname == nullptr)
        return {};
    const std::string path(info.dli_fname);
    const size_t slash = path.rfind('/');
    // The slash is kept so a file name can be appended directly: "/opt/app/lib/libcore.so" gives
    // "/opt/app/lib/". A path without a slash gives an empty string, which loadedLayer() refuses,
    // because dlopen() would look a bare name up on the system's search path.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// One of the layers loaded at run time (`handle` keeps it once loaded); answers its handle.
void *loadedLayer(const char *name, void *&handle)
{
    // One mutex serves both layers, and it also guards the callers' static handles, which are read
    // and written only through the reference here.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (handle)
        return handle;
    const std::string directory = layerDirectory();
    if (directory.empty())
        throw TextException(QStringLiteral("The face layer could not be loaded: the application's library directory is unknown"));
    const std::string path = directory + name;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the layer's symbols from resolving those of libraries loaded afterwards. After a failure the
    // handle is still null, so the next request tries again.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char *reason = dlerror();
        throw TextException(QStringLiteral("The face layer could not be loaded: ")
                            + QString::fromLocal8Bit(reason ? reason : path.c_str()));
    }
    return handle;
}

// The face engine (OpenCV and the inference binding), loaded once.
void *faceLayer()
{
    static void *library = nullptr;
    return loadedLayer(kFaceLibrary, library);
}

// The cameras, the microphone and video files (Qt Multimedia, FFmpeg), loaded once; they bring the
// face engine's frame helpers with them.
void *mediaLayer()
{
    static void *library = nullptr;
    return loadedLayer(kMediaLibrary, library);
}

bool isLoaded(const char *name)
{
    const std::string path = layerDirectory() + name;
    // RTLD_NOLOAD only asks: it answers null when the library is not in the process, and never
    // brings it in.
    void *loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!loaded)
        return false;
    // A successful query adds a reference to the library; this gives it back, leaving the count as
    // it was.
    dlclose(loaded);
    return true;
}

// One of a layer's entries: `void name(std::shared_ptr<Service> *made)`.
template<typename Service>
std::shared_ptr<Service> makeFromLayer(void *layer, const char *name)
{
    using Make = void (*)(std::shared_ptr<Service> *);
    // dlsym() knows nothing of types, so the cast is unchecked: Service must be the very type the
    // named entry writes, or the call corrupts memory.
    const auto make = reinterpret_cast<Make>(dlsym(layer, name));
    if (!make)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry %1 is missing").arg(QLatin1String(name)));
    std::shared_ptr<Service> service;
    make(&service);
    return service;
}

// The face layer's microphone, loaded at the first start of a recording.
const tolvic_native_pcm_source *loadedMicrophone()
{
    static std::mutex mutex;
    static const tolvic_native_pcm_source *microphone = nullptr;
    std::lock_guard lock(mutex);
    if (microphone)
        return microphone;
    using Get = const tolvic_native_pcm_source *(*)();
    // mediaLayer() takes loadedLayer()'s mutex while this one is held, so code running under that
    // mutex must not call back into this function.
    const auto get = reinterpret_cast<Get>(dlsym(mediaLayer(), "tolvic_face_layer_microphone"));
    if (!get)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry tolvic_face_layer_microphone is missing"));
    // A null answer is not remembered as a result: the next start asks the entry again.
    microphone = get();
    return microphone;
}

// The microphone last handed to a start, so that stopping needs neither a lock nor a load. While
// it is null, stopping does nothing.
std::atomic<const tolvic_native_pcm_source *> startedMicrophone{nullptr};

int32_t startLazyMicrophone(void *, tolvic_native_pcm_sink_fn sink, void *sinkContext)
{
    const tolvic_native_pcm_source *microphone = nullptr;
    try {
        microphone = loadedMicrophone();
    } catch (const std::exception &error) {
        // Failure is reported to the recorder through the return value, so the reason would be
        // lost if it were not logged here.
        logger().e(QStringLiteral("The microphone is not available: ") + QString::fromUtf8(error.what()));
        return -1;
    }
    // lazyMicrophoneSource() has already announced this rate and channel count to the recorder, so
    // a microphone with another format is refused; its samples would be read at the wrong speed or
    // layout.
    if (!microphone || microphone->sample_rate != MicrophonePcmSource::kSampleRate
        || microphone->channels != MicrophonePcmSource::kChannels)
        return -1;
    // Set before the start call, so a stop that arrives while the microphone is still starting
    // already finds it.
    startedMicrophone.store(microphone);
    return microphone->start(microphone->context, sink, sinkContext);
}

void stopLazyMicrophone(void *)
{
    if (const tolvic_native_pcm_source *microphone = startedMicrophone.load())
        microphone->stop(microphone->context);
}

} // namespace

std::shared_ptr<FaceRecognitionService> loadFaceRecognitionService()
{
    return makeFromLayer<FaceRecognitionService>(faceLayer(), "tolvic_face_layer_make_recognition_service");
}

std::shared_ptr<CameraService> loadCameraService()
{
    return makeFromLayer<CameraService>(mediaLayer(), "tolvic_face_layer_make_camera_service");
}

FileCamera loadFileCamera(const QStringList &videos, double framesPerSecond)
{
    using Make = void (*)(const QStringList *, double, std::shared_ptr<CameraService> *, std::function<void(int)> *);
    // The signature is repeated here by hand and must match the exported entry, argument for
    // argument. The entry reads the list through the pointer and fills both members of the result.
    const auto make = reinterpret_cast<Make>(dlsym(mediaLayer(), "tolvic_face_layer_make_file_camera"));
    if (!make)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry tolvic_face_layer_make_file_camera is missing"));
    FileCamera camera;
    make(&videos, framesPerSecond, &camera.cameras, &camera.show);
    return camera;
}

std::shared_ptr<CameraService> loadVideoCamera(const QStringList &videos, double framesPerSecond)
{
    using Make = void (*)(const QStringList *, double, std::shared_ptr<CameraService> *);
    const auto make = reinterpret_cast<Make>(dlsym(mediaLayer(), "tolvic_face_layer_make_video_camera"));
    if (!make)
        throw TextException(QStringLiteral("The face layer could not be loaded: its entry tolvic_face_layer_make_video_camera is missing"));
    std::shared_ptr<CameraService> cameras;
    make(&videos, framesPerSecond, &cameras);
    return cameras;
}

QStringList cameraVideosFromEnvironment()
{
    // "a.mp4::b.mp4" gives two paths, and an unset variable gives an empty list.
    return qEnvironmentVariable("TOLVIC_CAMERA_VIDEO").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

std::shared_ptr<VideoFrameReader> loadVideoFrameReader()
{
    return makeFromLayer<VideoFrameReader>(mediaLayer(), "tolvic_face_layer_make_video_frame_reader");
}

const tolvic_native_pcm_source *lazyMicrophoneSource()
{
    // Built from constants and local callbacks only, so taking it loads no library; being static,
    // it stays valid for as long as the recorder holds the pointer.
    static const tolvic_native_pcm_source source{nullptr, MicrophonePcmSource::kSampleRate, MicrophonePcmSource::kChannels,
                                                 &startLazyMicrophone, &stopLazyMicrophone};
    return &source;
}

bool isFaceLayerLoaded()
{
    return isLoaded(kFaceLibrary);
}

bool isMediaLayerLoaded()
{
    return isLoaded(kMediaLibrary);
}

} // namespace tolvic
