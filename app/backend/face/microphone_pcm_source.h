#pragma once

#include <QThread>

#include <cstdint>
#include <memory>

struct tolvic_native_pcm_source;

namespace tolvic {

// The default microphone as the native recorder's PCM input: 48 kHz mono signed 16-bit read with
// Qt Multimedia's QAudioSource on a thread of its own ("Microphone"), which also runs the
// recorder's encoding. With no input device, starting fails and the recording does not start.
class MicrophonePcmSource {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 1;

    MicrophonePcmSource();
    ~MicrophonePcmSource();
    MicrophonePcmSource(const MicrophonePcmSource &) = delete;
    MicrophonePcmSource &operator=(const MicrophonePcmSource &) = delete;

    // The process's microphone, made once (the face layer's entry hands it to the program, which
    // installs it as the recorder's source at the first recording).
    static MicrophonePcmSource &instance();

    // The C interface the native recorder calls (from any thread).
    const tolvic_native_pcm_source *source() const { return m_source.get(); }

    // Begins delivery to `sink`; 0 on success, -1 when there is no input or it would not open.
    int32_t start(void (*sink)(void *, const int16_t *, int32_t), void *sinkContext);
    // No sink call runs or follows once this returns.
    void stop();

private:
    class Reader;

    QThread m_thread;
    Reader *m_reader = nullptr;
    std::unique_ptr<tolvic_native_pcm_source> m_source;
};

} // namespace tolvic
