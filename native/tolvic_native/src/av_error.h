// FFmpeg's error codes as text, for the media module's messages.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace tolvic_native {

inline std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace tolvic_native
