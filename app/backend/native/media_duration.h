#pragma once

#include <QString>

#include <chrono>

namespace tolvic {

// Length of an audio or video file; zero when unknown or unreadable. Never fails.
std::chrono::milliseconds getMediaDuration(const QString &path);

} // namespace tolvic
