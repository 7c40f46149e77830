#pragma once

#include "backend/face/video_frame_reader.h"

namespace tolvic {

// Video files' first frames decoded with FFmpeg (the file camera's decoder), converted and scaled
// like camera frames.
class FileVideoFrameReader final : public VideoFrameReader {
public:
    QImage firstFrame(const QString &path, int maxDimension) override;
};

} // namespace tolvic
