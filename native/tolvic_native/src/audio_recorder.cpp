// One recording at a time into an m4a file (AAC in MP4), fed by an installed PCM source.
#include "av_error.h"
#include "module.h"

#include "tolvic_native.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvic_native {
namespace {

// Turns operation calls and a stream of PCM blocks into one finished or deleted m4a file. The
// handlers at the end parse their arguments and call a single shared Recorder, which runs the
// state machine and owns an M4aWriter while a recording exists. Samples arrive on the source's
// thread through Recorder::sink, are converted to planar float, queued in a FIFO, cut into
// encoder-sized frames and muxed. One mutex guards both the state and the writer. The source's own
// start and stop callbacks run with that mutex released, because the sink takes it too.
constexpr int64_t kBitRatePerChannel = 64000;

// The encoder and muxer of one file. Not thread-safe: the recorder serialises access.
class M4aWriter {
public:
    M4aWriter(const std::string &path, int sampleRate, int channels)
        : m_path(path)
    {
        // A destructor does not run for an object whose constructor threw, so whatever open() had
        // already allocated is released here.
        try {
            open(sampleRate, channels);
        } catch (...) {
            // Read before release(), which clears the flag. If open() failed before it opened the
            // output, a file that already existed at this path is left alone.
            const bool created = m_fileOpened;
            release();
            if (created)
                std::remove(m_path.c_str());
            throw;
        }
    }

    ~M4aWriter() { release(); }
    M4aWriter(const M4aWriter &) = delete;
    M4aWriter &operator=(const M4aWriter &) = delete;

    // Appends interleaved 16-bit samples; their time follows the samples written before.
    void write(const int16_t *samples, int frames)
    {
        if (frames <= 0)
            return;
        // Input and output rates are equal, so conversion only changes the layout, from
        // interleaved 16-bit to one float plane per channel.
        const int channels = m_codec->ch_layout.nb_channels;
        uint8_t **planes = nullptr;
        int status = av_samples_alloc_array_and_samples(&planes, nullptr, channels, frames, AV_SAMPLE_FMT_FLTP, 0);
        if (status < 0)
            fail("Out of memory", status);
        const auto *input = reinterpret_cast<const uint8_t *>(samples);
        const int converted = swr_convert(m_resampler, planes, frames, &input, frames);
        if (converted > 0)
            av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(planes), converted);
        // The sample buffer and the pointer array are separate allocations, and the buffer is
        // reachable only through planes[0], so it goes first. Both are freed before the error
        // check so that a failed conversion does not leak them.
        av_freep(&planes[0]);
        av_freep(&planes);
        if (converted < 0)
            fail("Sample conversion failed", converted);
        // Input blocks need not match the encoder's frame size. With a frame size of 1024 and
        // blocks of 480, the third block brings the FIFO to 1440; one frame is encoded and 416
        // samples per channel wait for the next call.
        while (av_audio_fifo_size(m_fifo) >= m_codec->frame_size)
            encodeFromFifo(m_codec->frame_size);
    }

    // Encodes what is left (a last frame may be short), drains the encoder and closes the file.
    void finish()
    {
        const int left = av_audio_fifo_size(m_fifo);
        if (left > 0)
            encodeFromFifo(left);
        // A null frame puts the encoder into draining mode, which makes it hand over the packets
        // it still holds. They must be written before the trailer, and no more samples can be
        // encoded afterwards. If a step here throws, the file stays open until discard() or the
        // destructor.
        sendFrame(nullptr);
        const int status = av_write_trailer(m_format);
        if (status < 0)
            fail("Unable to finish the m4a file", status);
        release();
    }

    // Closes without finishing and deletes the partial file.
    void discard()
    {
        release();
        std::remove(m_path.c_str());
    }

private:
    // Builds the pipeline from container to packet and touches the disk only at the end, so
    // unsupported formats and setup errors are found before any file is created or truncated.
    void open(int sampleRate, int channels)
    {
        const std::string &path = m_path;
        if (sampleRate <= 0 || channels <= 0 || channels > 2)
            fail("Unsupported audio input format", 0);
        int status = avformat_alloc_output_context2(&m_format, nullptr, "ipod", path.c_str());
        if (status < 0 || m_format == nullptr)
            fail("Unable to create the m4a container", status);
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr)
            fail("No AAC encoder available", 0);
        m_codec = avcodec_alloc_context3(codec);
        if (m_codec == nullptr)
            fail("Unable to create the AAC encoder", 0);
        m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_codec->sample_rate = sampleRate;
        av_channel_layout_default(&m_codec->ch_layout, channels);
        // Stereo gets 2 * 64000 = 128000 bits per second.
        m_codec->bit_rate = kBitRatePerChannel * channels;
        // One tick is one sample per channel, which lets m_nextPts simply count samples.
        m_codec->time_base = AVRational{1, sampleRate};
        // Containers with this flag keep the codec setup data in the file header instead of in the
        // stream. The encoder has to know before avcodec_open2.
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
            m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((status = avcodec_open2(m_codec, codec, nullptr)) < 0)
            fail("Unable to open the AAC encoder", status);

        m_stream = avformat_new_stream(m_format, nullptr);
        if (m_stream == nullptr)
            fail("Unable to create the audio stream", 0);
        m_stream->time_base = m_codec->time_base;
        if ((status = avcodec_parameters_from_context(m_stream->codecpar, m_codec)) < 0)
            fail("Unable to set up the audio stream", status);

        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, channels);
        status = swr_alloc_set_opts2(&m_resampler, &m_codec->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate, &inLayout, AV_SAMPLE_FMT_S16,
                                     sampleRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (status < 0 || (status = swr_init(m_resampler)) < 0)
            fail("Unable to set up sample conversion", status);
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m_codec->frame_size > 0 ? m_codec->frame_size : 1024);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (m_fifo == nullptr || m_frame == nullptr || m_packet == nullptr)
            fail("Out of memory", 0);

        if ((status = avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            fail("Unable to open the output file", status);
        // From here on the path holds our own file: release() must close it, and a failing
        // constructor must delete it.
        m_fileOpened = true;
        if ((status = avformat_write_header(m_format, nullptr)) < 0)
            fail("Unable to write the m4a header", status);
    }

    // A negative status is an FFmpeg error code and its text is appended; callers pass 0 when
    // there is no code to explain.
    [[noreturn]] void fail(const std::string &what, int status) { throw OperationError{status < 0 ? what + ": " + avError(status) : what}; }

    void encodeFromFifo(int frames)
    {
        // The encoder may still hold a reference to the previous frame's samples. Dropping ours
        // and allocating a new buffer avoids overwriting them.
        av_frame_unref(m_frame);
        m_frame->nb_samples = frames;
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = m_codec->sample_rate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
        int status = av_frame_get_buffer(m_frame, 0);
        if (status < 0)
            fail("Out of memory", status);
        av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(m_frame->data), frames);
        // Timestamps advance by samples encoded, not by the clock: with full frames of 1024 they
        // run 0, 1024, 2048. Time spent paused therefore leaves no gap in the file.
        m_frame->pts = m_nextPts;
        m_nextPts += frames;
        sendFrame(m_frame);
    }

    void sendFrame(AVFrame *frame)
    {
        int status = avcodec_send_frame(m_codec, frame);
        if (status < 0)
            fail("Audio encoding failed", status);
        // One frame may yield no packet or several, so packets are read until the encoder wants
        // more input (EAGAIN) or is fully drained (EOF).
        for (;;) {
            status = avcodec_receive_packet(m_codec, m_packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return;
            if (status < 0)
                fail("Audio encoding failed", status);
            // The muxer may replace the stream's time base when it writes the header, so packet
            // times are converted from the encoder's units.
            av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            // Takes over the packet's data and leaves the packet blank, ready for the next round.
            status = av_interleaved_write_frame(m_format, m_packet);
            if (status < 0)
                fail("Unable to write audio", status);
        }
    }

    // Can run repeatedly, as after finish() and again in the destructor, because each owned
    // pointer is null once freed. m_stream belongs to m_format and is freed with it.
    void release()
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        if (m_fifo != nullptr) {
            av_audio_fifo_free(m_fifo);
            m_fifo = nullptr;
        }
        swr_free(&m_resampler);
        avcodec_free_context(&m_codec);
        if (m_format != nullptr) {
            if (m_fileOpened)
                avio_closep(&m_format->pb);
            avformat_free_context(m_format);
            m_format = nullptr;
        }
        m_fileOpened = false;
    }

    std::string m_path;
    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_codec = nullptr;
    AVStream *m_stream = nullptr;
    SwrContext *m_resampler = nullptr;
    AVAudioFifo *m_fifo = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    int64_t m_nextPts = 0;
    bool m_fileOpened = false;
};

// start() moves idle to recording, pause() and resume() switch between recording and paused, and
// endInput() enters stopping from either. In stopping, pause and resume are refused and arriving
// samples are dropped until the state is idle again.
enum class State { idle, recording, paused, stopping };

class Recorder {
public:
    void setSource(const tolvic_native_pcm_source *source)
    {
        // Replacing the source does not affect a running recording, which keeps its own copy in
        // m_active. Only the struct is copied, so whatever its context points to must outlive the
        // recording.
        std::lock_guard lock(m_mutex);
        if (source == nullptr)
            m_source.reset();
        else
            m_source = *source;
    }

    void start(const std::string &path)
    {
        tolvic_native_pcm_source source;
        {
            std::lock_guard lock(m_mutex);
            if (m_state != State::idle)
                throw OperationError{"A recording is already running"};
            if (!m_source || m_source->start == nullptr || m_source->stop == nullptr)
                throw OperationError{"No audio input available"};
            source = *m_source;
            m_writer = std::make_unique<M4aWriter>(path, source.sample_rate, source.channels);
            m_path = path;
            m_active = source;
            // Set before the source starts, so that samples delivered while its start callback is
            // still running are kept.
            m_state = State::recording;
        }
        // Called without the lock: a source that delivers samples before returning would otherwise
        // block in sink().
        if (source.start(source.context, &Recorder::sink, this) != 0) {
            std::lock_guard lock(m_mutex);
            m_writer->discard();
            m_writer.reset();
            m_state = State::idle;
            throw OperationError{"Unable to start the audio input"};
        }
    }

    void pause()
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::recording && m_state != State::paused)
            throw OperationError{"No recording is running"};
        // The source keeps running while paused; sink() just drops its samples. Pausing twice is
        // accepted.
        m_state = State::paused;
    }

    void resume()
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::recording && m_state != State::paused)
            throw OperationError{"No recording is running"};
        m_state = State::recording;
    }

    std::string stop()
    {
        endInput("No recording is running");
        std::lock_guard lock(m_mutex);
        auto writer = std::move(m_writer);
        m_state = State::idle;
        // A write error during recording surfaces here: the partial file is deleted and the stored
        // message is cleared as it is thrown, so the next recording does not inherit it.
        if (m_failure) {
            writer->discard();
            throw OperationError{*std::exchange(m_failure, std::nullopt)};
        }
        try {
            writer->finish();
        } catch (...) {
            writer->discard();
            throw;
        }
        return m_path;
    }

    // Deletes the recording instead of finishing it, and does nothing when idle.
    void cancel()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::idle)
                return;
        }
        endInput(nullptr);
        std::lock_guard lock(m_mutex);
        if (m_writer)
            m_writer->discard();
        m_writer.reset();
        m_failure.reset();
        m_state = State::idle;
    }

private:
    // Stops the source outside the lock: it may be inside the sink, waiting for it.
    void endInput(const char *idleError)
    {
        tolvic_native_pcm_source source;
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::idle || m_state == State::stopping) {
                if (idleError != nullptr)
                    throw OperationError{idleError};
                return;
            }
            m_state = State::stopping;
            // Stops the source that was actually started, even if setSource() has installed
            // another since.
            source = m_active;
        }
        source.stop(source.context);
    }

    static void sink(void *context, const int16_t *samples, int32_t frames)
    {
        auto *self = static_cast<Recorder *>(context);
        std::lock_guard lock(self->m_mutex);
        // After the first write error further samples are ignored, since the file would have a
        // hole.
        if (self->m_state != State::recording || !self->m_writer || self->m_failure || samples == nullptr)
            return;
        try {
            self->m_writer->write(samples, frames);
        } catch (const OperationError &error) {
            // Kept for stop(), which reports it: the source thread has no one to tell.
            self->m_failure = error.text;
        }
    }

    std::mutex m_mutex;
    std::optional<tolvic_native_pcm_source> m_source;
    tolvic_native_pcm_source m_active{};
    std::unique_ptr<M4aWriter> m_writer;
    std::optional<std::string> m_failure;
    std::string m_path;
    State m_state = State::idle;
};

Recorder &recorder()
{
    // Created on first use, and its address stays fixed, which matters because start() hands it to
    // the source as the sink context.
    static Recorder instance;
    return instance;
}

std::vector<uint8_t> audioRecorderStart(Reader &args, CallScope &)
{
    // Arguments are read before the recorder is touched, so an exception while reading them
    // creates no file.
    const std::string path = args.text();
    args.expectEnd();
    recorder().start(path);
    return successFrame();
}

std::vector<uint8_t> audioRecorderStop(Reader &args, CallScope &)
{
    args.expectEnd();
    return Writer(FrameKind::success).text(recorder().stop()).take();
}

std::vector<uint8_t> audioRecorderPause(Reader &args, CallScope &)
{
    args.expectEnd();
    recorder().pause();
    return successFrame();
}

std::vector<uint8_t> audioRecorderResume(Reader &args, CallScope &)
{
    args.expectEnd();
    recorder().resume();
    return successFrame();
}

std::vector<uint8_t> audioRecorderCancel(Reader &args, CallScope &)
{
    args.expectEnd();
    recorder().cancel();
    return successFrame();
}

} // namespace

void registerAudioRecorder(OperationTable &table)
{
    table[29] = OperationEntry{audioRecorderCancel, true, true};
    table[30] = OperationEntry{audioRecorderPause, true, true};
    table[31] = OperationEntry{audioRecorderResume, true, true};
    table[32] = OperationEntry{audioRecorderStart, true, true};
    table[33] = OperationEntry{audioRecorderStop, true, true};
}

// FFmpeg's own chatter stays off the application's console.
void audioInit()
{
    // This level applies to the whole process, including other users of the same FFmpeg libraries.
    // Errors are still printed.
    av_log_set_level(AV_LOG_ERROR);
}

void audioShutdown()
{
    // A recording still running at shutdown is deleted, not saved.
    recorder().cancel();
}

void audioSetSource(const tolvic_native_pcm_source *source)
{
    recorder().setSource(source);
}

} // namespace tolvic_native
