/*
 * Asks the native library for a media file's length and turns each exception into a logged error
 * and a zero length.
 */
#include "backend/native/media_duration.h"

#include "backend/logger.h"
#include "backend/native/native_functions.h"

#include <exception>

namespace tolvic {

std::chrono::milliseconds getMediaDuration(const QString &path)
{
    try {
        const int32_t millis = media_metadata::mediaDurationMillis(path);
        // Zero and negative answers both become zero, so -1 gives 0 ms and 1500 gives 1500 ms.
        return std::chrono::milliseconds(millis > 0 ? millis : 0);
    } catch (const std::exception &error) {
        logger().e(QStringLiteral("Error while loading media duration"), QString::fromUtf8(error.what()));
    } catch (...) {
        logger().e(QStringLiteral("Error while loading media duration"), QStringLiteral("unknown error"));
    }
    return std::chrono::milliseconds(0);
}

} // namespace tolvic
