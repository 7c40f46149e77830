#pragma once

#include <QImage>
#include <QString>

namespace tolvic {

// The first frame of a video file, for thumbnails. The screens see only this interface; the
// reader itself (FFmpeg) lives in the face layer, which the program loads at its first lookup.
class VideoFrameReader {
public:
    virtual ~VideoFrameReader() = default;

    // The first frame of the video at `path`, scaled down to fit `maxDimension` on its longer side
    // (never up); fails with an exception when the file has no decodable video frame. Any thread.
    virtual QImage firstFrame(const QString &path, int maxDimension) = 0;
};

} // namespace tolvic
