/*
 * Generates PCM audio for tests and measures audio files. SineSource implements the library's C
 * source interface with callbacks: start stores the recorder's sink, push synthesizes frames into
 * it on the caller's thread, and stop clears it again, all under one mutex. decodeAudio goes the
 * other way and turns a file into a DecodedAudio with its format, packet times and decoded length.
 * writeWav builds an input file whose length is known beforehand.
 */
#pragma once

#include "tolvic_native.h"

#include <QByteArray>
#include <QFile>
#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace tolvic::test {

// A PCM input that the test drives: each push delivers that many milliseconds of a 440 Hz sine
// to the recorder at once, with the phase running on as a microphone's would.
class SineSource {
public:
    SineSource(int sampleRate, int channels)
        : m_rate(sampleRate)
        , m_channels(channels)
    {
        // The callbacks find this object again through the context pointer, so it must stay alive
        // and in place while the source is in use; the mutex member already rules out copies.
        m_source.context = this;
        m_source.sample_rate = sampleRate;
        m_source.channels = channels;
        m_source.start = [](void *context, tolvic_native_pcm_sink_fn sink, void *sinkContext) -> int32_t {
            auto *self = static_cast<SineSource *>(context);
            std::lock_guard lock(self->m_mutex);
            self->m_sink = sink;
            self->m_sinkContext = sinkContext;
            ++self->m_starts;
            return 0;
        };
        // It takes the mutex that push holds, so it returns only after a push in progress has
        // ended, and no sink call follows it until the next start.
        m_source.stop = [](void *context) {
            auto *self = static_cast<SineSource *>(context);
            std::lock_guard lock(self->m_mutex);
            self->m_sink = nullptr;
            self->m_sinkContext = nullptr;
        };
    }

    const tolvic_native_pcm_source *source() const { return &m_source; }
    int starts() const { return m_starts; }
    bool running()
    {
        std::lock_guard lock(m_mutex);
        return m_sink != nullptr;
    }

    // Delivers `millis` of audio in 10 ms chunks; answers whether a recorder was listening.
    bool push(int millis)
    {
        // Held across the sink calls, so the sink must not call start, stop or running on this
        // source: std::mutex is not recursive.
        std::lock_guard lock(m_mutex);
        if (m_sink == nullptr)
            return false;
        const int chunk = m_rate / 100;
        const int total = m_rate * millis / 1000;
        std::vector<int16_t> samples(static_cast<size_t>(chunk * m_channels));
        for (int done = 0; done < total; done += chunk) {
            const int frames = std::min(chunk, total - done);
            for (int i = 0; i < frames; ++i) {
                // The position advances once a frame, so the channels of a frame carry the same
                // value. It is not reset by start or by stop.
                const double value = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(m_position++) / m_rate);
                for (int c = 0; c < m_channels; ++c)
                    samples[static_cast<size_t>(i * m_channels + c)] = static_cast<int16_t>(value * 32767);
            }
            m_sink(m_sinkContext, samples.data(), frames);
        }
        return true;
    }

private:
    int m_rate;
    int m_channels;
    tolvic_native_pcm_source m_source{};
    std::mutex m_mutex;
    tolvic_native_pcm_sink_fn m_sink = nullptr;
    void *m_sinkContext = nullptr;
    int64_t m_position = 0;
    int m_starts = 0;
};

struct DecodedAudio {
    bool opened = false;
    QString formatName;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    // Counts samples per channel, as AVFrame's nb_samples does, so decodedMillis divides by the
    // rate alone: 72000 at 48000 Hz is 1500 ms.
    int64_t decodedSamples = 0;
    // Packet start and end times in the stream's time base, in file order.
    std::vector<std::pair<int64_t, int64_t>> packets;

    double decodedMillis() const { return sampleRate > 0 ? 1000.0 * static_cast<double>(decodedSamples) / sampleRate : 0; }
};

// Demuxes and fully decodes the first audio stream of `path` with libavformat/libavcodec.
inline DecodedAudio decodeAudio(const QString &path)
{
    DecodedAudio out;
    AVFormatContext *format = nullptr;
    // A failed open leaves nothing to close; from here on each return has to close the input.
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return out;
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&format);
        return out;
    }
    AVStream *stream = format->streams[index];
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    out.opened = true;
    out.formatName = QString::fromUtf8(format->iformat->name);
    out.codec = stream->codecpar->codec_id;
    out.sampleRate = stream->codecpar->sample_rate;
    out.channels = stream->codecpar->ch_layout.nb_channels;

    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Receives until the decoder has no frame ready; emptying it after each packet keeps it able
    // to accept the next.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0)
            out.decodedSamples += frame->nb_samples;
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) {
            out.packets.emplace_back(packet->pts, packet->pts + packet->duration);
            avcodec_send_packet(decoder, packet);
            drain();
        }
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode; without it, frames still held back would
    // be missing from the count.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

// A 16-bit PCM WAV file of silence with the given length.
inline bool writeWav(const QString &path, int sampleRate, int channels, int millis)
{
    // 500 ms at 8000 Hz gives 4000 frames, and 8000 bytes of mono data below.
    const uint32_t frames = static_cast<uint32_t>(static_cast<int64_t>(sampleRate) * millis / 1000);
    const uint32_t dataSize = frames * static_cast<uint32_t>(channels) * 2;
    QByteArray wav;
    // WAV fields are little-endian; shifting out the low byte first gives that order on a host of
    // either byte order.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav.append(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        for (int i = 0; i < 2; ++i)
            wav.append(static_cast<char>(v >> (8 * i)));
    };
    wav.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 8000 data bytes give 8036 here and a file of
    // 8044.
    u32(36 + dataSize);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(sampleRate));
    u32(static_cast<uint32_t>(sampleRate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    wav.append("data");
    u32(dataSize);
    wav.append(QByteArray(static_cast<qsizetype>(dataSize), '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

} // namespace tolvic::test
