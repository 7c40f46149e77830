// Duration of audio and video files through libavformat.
#include "av_error.h"
#include "module.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cmath>

namespace tolvic_native {
namespace {

struct InputCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};

// Rescales to milliseconds, rounding to nearest: 132300 ticks of 1/44100 s give 3000. PASS_MINMAX
// keeps the extreme values unscaled, negative results become 0, and anything beyond INT32_MAX
// (about 24.8 days) is capped there.
int32_t toMillis(int64_t value, AVRational timeBase)
{
    const int64_t millis =
        av_rescale_q_rnd(value, timeBase, AVRational{1, 1000}, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (millis <= 0)
        return 0;
    return millis > INT32_MAX ? INT32_MAX : static_cast<int32_t>(millis);
}

std::vector<uint8_t> mediaDurationMillis(Reader &args, CallScope &)
{
    const std::string path = args.text();
    args.expectEnd();
    AVFormatContext *raw = nullptr;
    int status = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (status < 0)
        throw OperationError{avError(status)};
    // Ownership starts only after a successful open, since a failed avformat_open_input leaves no
    // context to close. From here on every exit closes the file.
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    status = avformat_find_stream_info(input.get(), nullptr);
    if (status < 0)
        throw OperationError{avError(status)};

    int32_t millis = 0;
    if (input->duration != AV_NOPTS_VALUE) {
        millis = toMillis(input->duration, AVRational{1, AV_TIME_BASE});
    } else {
        // Without a container duration the longest stream counts: streams of 2000 and 3500 ms give
        // 3500. If no stream has one either, the answer is 0, not an error.
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream *stream = input->streams[i];
            if (stream->duration != AV_NOPTS_VALUE)
                millis = std::max(millis, toMillis(stream->duration, stream->time_base));
        }
    }
    return Writer(FrameKind::success).i32(millis).take();
}

} // namespace

void registerMediaMetadata(OperationTable &table)
{
    table[40] = OperationEntry{mediaDurationMillis, false, true};
}

} // namespace tolvic_native
