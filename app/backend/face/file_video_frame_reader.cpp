/*
 * Takes one frame of a video, puts it through the same preparation as a live camera image,
 * converts it to BGR pixels within the size limit and returns an image that owns its memory. A
 * frame that cannot be prepared ends in an exception.
 */
#include "backend/face/file_video_frame_reader.h"

#include "backend/face/file_camera_service.h"
#include "backend/text_exception.h"
#include "face_detection_tflite/camera_frame.h"

#include <opencv2/core.hpp>

#include <vector>

namespace tolvic {

QImage FileVideoFrameReader::firstFrame(const QString &path, int maxDimension)
{
    const std::vector<CameraImage> frames = FileCameraService::framesFromVideo(path, 1);
    const auto frame = face_detection_tflite::prepareCameraFrameFromImage(frames.front());
    if (!frame)
        throw TextException(QStringLiteral("The video's first frame has an unknown format"));
    const cv::Mat bgr = face_detection_tflite::cameraFrameToBgr(frame->bytes, frame->width, frame->height, frame->strideCols,
                                                                static_cast<int>(frame->conversion), std::nullopt, maxDimension);
    // A deep copy: the pixels outlive the matrix.
    return QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step), QImage::Format_BGR888).copy();
}

} // namespace tolvic
