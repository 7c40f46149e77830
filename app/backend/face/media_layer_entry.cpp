// The entries of the media layer for a program that loads it at run time (app/main/face_layer.h):
// Qt Multimedia and FFmpeg come in with this library (and the face engine's frame helpers with
// it) when a camera, a video's first frame or the microphone is first needed.
#include "backend/face/file_camera_service.h"
#include "backend/face/file_video_frame_reader.h"
#include "backend/face/microphone_pcm_source.h"
#include "backend/face/qt_camera_service.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_camera_service(std::shared_ptr<tolvic::CameraService> *made)
{
    *made = std::make_shared<tolvic::QtCameraService>();
}

// A camera playing videos in a loop (the screen driver's file camera): every video is decoded at
// once, the first one plays; `show(i)` plays the i-th in every camera of the service.
extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_file_camera(const QStringList *videos, double framesPerSecond,
                                                                                          std::shared_ptr<tolvic::CameraService> *made,
                                                                                          std::function<void(int)> *show)
{
    auto reels = std::make_shared<std::vector<std::vector<tolvic::CameraImage>>>();
    for (const QString &video : *videos)
        reels->push_back(tolvic::FileCameraService::framesFromVideo(video));
    auto cameras =
        std::make_shared<tolvic::FileCameraService>(reels->empty() ? std::vector<tolvic::CameraImage>() : reels->front(), framesPerSecond);
    *show = [reels, weak = std::weak_ptr<tolvic::FileCameraService>(cameras)](int index) {
        const std::shared_ptr<tolvic::FileCameraService> service = weak.lock();
        if (service && index >= 0 && index < static_cast<int>(reels->size()))
            service->show((*reels)[static_cast<size_t>(index)]);
    };
    *made = cameras;
}

// A camera playing videos one after another, in a loop (a local run's camera on a machine without
// one): every video is decoded at once. Throws CameraException naming a video it cannot decode.
extern "C" __attribute__((visibility("default"))) void
tolvic_face_layer_make_video_camera(const QStringList *videos, double framesPerSecond, std::shared_ptr<tolvic::CameraService> *made)
{
    std::vector<tolvic::CameraImage> frames;
    for (const QString &video : *videos) {
        std::vector<tolvic::CameraImage> reel = tolvic::FileCameraService::framesFromVideo(video);
        frames.insert(frames.end(), std::make_move_iterator(reel.begin()), std::make_move_iterator(reel.end()));
    }
    *made = std::make_shared<tolvic::FileCameraService>(std::move(frames), framesPerSecond);
}

extern "C" __attribute__((visibility("default"))) void
tolvic_face_layer_make_video_frame_reader(std::shared_ptr<tolvic::VideoFrameReader> *made)
{
    *made = std::make_shared<tolvic::FileVideoFrameReader>();
}

extern "C" __attribute__((visibility("default"))) const tolvic_native_pcm_source *tolvic_face_layer_microphone()
{
    return tolvic::MicrophonePcmSource::instance().source();
}
