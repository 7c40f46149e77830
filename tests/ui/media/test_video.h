/*
 * Makes small media files for tests on the spot, video through FFmpeg's encoder and muxer and
 * sound as a WAV written byte by byte with Qt. The video writer owns the FFmpeg objects and the
 * frame loop, while a callback paints each frame's planes; the solid-colour variant is just such a
 * callback. Failure is reported as false, and a partial file may then remain at the path.
 */
#pragma once

#include <QDataStream>
#include <QFile>
#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <functional>

namespace tolvic::test {

// Writes `count` frames of `width` x `height` YUV 4:2:0 video at `fps` as MPEG-4 into `path`, in
// the container `format` ("mp4", "matroska"); `fill(frame, i)` draws frame i into the planes.
// False on failure.
inline bool writeVideo(const QString &path, const char *format, int width, int height, int fps, int64_t bitRate, int count,
                       const std::function<void(AVFrame *frame, int index)> &fill)
{
    AVFormatContext *out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, format, path.toUtf8().constData()) < 0)
        return false;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVStream *stream = avformat_new_stream(out, nullptr);
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    // Checked together so that a failure of any one still reaches the shared clean-up at the end,
    // where the free calls accept null.
    bool ok = codec != nullptr && stream != nullptr && enc != nullptr;
    if (ok) {
        enc->width = width;
        enc->height = height;
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick per frame, so a frame's index serves as its timestamp: at 25 fps, frame 50 is
        // shown at 2 s.
        enc->time_base = AVRational{1, fps};
        enc->bit_rate = bitRate;
        // Containers with this flag keep the codec's headers in the file header, which the encoder
        // must know before it is opened.
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ok = avcodec_open2(enc, codec, nullptr) >= 0;
    }
    if (ok) {
        avcodec_parameters_from_context(stream->codecpar, enc);
        stream->time_base = enc->time_base;
        ok = avio_open(&out->pb, path.toUtf8().constData(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (ok) {
        const auto drain = [&] {
            while (avcodec_receive_packet(enc, packet) == 0) {
                // Writing the header may change the stream's time base. If MP4 picks 1/12800,
                // frame 50 at 25 fps becomes 25600.
                av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
                packet->stream_index = stream->index;
                av_interleaved_write_frame(out, packet);
            }
        };
        frame->format = enc->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int i = 0; i < count; ++i) {
            // The encoder may still hold the previous frame's buffer, so painting into it directly
            // could alter a picture not yet encoded.
            av_frame_make_writable(frame);
            fill(frame, i);
            frame->pts = i;
            ok = avcodec_send_frame(enc, frame) >= 0 && ok;
            drain();
        }
        // A null frame tells the encoder to hand out what it still holds, which must be written
        // before the trailer.
        avcodec_send_frame(enc, nullptr);
        drain();
        ok = av_write_trailer(out) >= 0 && ok;
        avio_closep(&out->pb);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    avformat_free_context(out);
    return ok;
}

// Writes `count` frames of one colour (Y, U, V) as MPEG-4 video in an MP4 file; false on failure.
inline bool writeSolidVideo(const QString &path, int width, int height, int count, uint8_t y, uint8_t u, uint8_t v)
{
    return writeVideo(path, "mp4", width, height, 25, 1000000, count, [&](AVFrame *frame, int) {
        // Rows are filled one at a time because linesize may exceed the width through padding.
        for (int r = 0; r < height; ++r)
            std::memset(frame->data[0] + r * frame->linesize[0], y, static_cast<size_t>(width));
        for (int r = 0; r < height / 2; ++r) {
            std::memset(frame->data[1] + r * frame->linesize[1], u, static_cast<size_t>(width / 2));
            std::memset(frame->data[2] + r * frame->linesize[2], v, static_cast<size_t>(width / 2));
        }
    });
}

// Writes a mono 16-bit WAV file of a 440 Hz tone lasting `millis`; false on failure.
inline bool writeToneWave(const QString &path, int millis)
{
    constexpr int kRate = 16000;
    const int samples = kRate * millis / 1000;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 700 ms gives 11200 samples, so 36 + 22400 =
    // 22436.
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kRate) << quint32(kRate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (int i = 0; i < samples; ++i)
        out << qint16(std::lround(8000 * std::sin(2 * M_PI * 440 * i / kRate)));
    return out.status() == QDataStream::Ok;
}

} // namespace tolvic::test
