#pragma once

#include "backend/native/native_wire_codec.h"

#include <QLibrary>
#include <QString>

#include <cstdint>
#include <memory>

struct tolvic_native_pcm_source;

namespace tolvic {

// The library's exported functions, each resolved on first use from the loaded file.
class NativeBridgeWire {
public:
    struct Result {
        uint8_t *ptr = nullptr;
        int64_t length = 0;
    };
    using PostFunction = void (*)(int64_t port, const uint8_t *frame, int64_t length);
    using ReferenceFunction = void (*)(uint64_t);

    // Opens the library at this absolute path; fails with NativeLoadException.
    explicit NativeBridgeWire(const QString &libraryPath);
    ~NativeBridgeWire();
    NativeBridgeWire(const NativeBridgeWire &) = delete;
    NativeBridgeWire &operator=(const NativeBridgeWire &) = delete;

    int32_t interfaceHash();
    void initPost(PostFunction post);
    void shutdown();

    NativeBufferFunctions bufferFunctions();
    Result dispatchSync(int32_t funcId, NativeBuffer arguments);
    void dispatchAsync(int32_t funcId, int64_t port, NativeBuffer arguments);
    void releaseResult(Result result);

    ReferenceFunction accountIncrement();
    ReferenceFunction accountDecrement();
    ReferenceFunction sessionIncrement();
    ReferenceFunction sessionDecrement();
    ReferenceFunction messageIncrement();
    ReferenceFunction messageDecrement();

    void setPickleKey(const uint8_t *key, int64_t length);
    int64_t olmLiveObjects();
    // Installs the recorder's PCM input inside the library (copied there); null removes it.
    void setAudioSource(const tolvic_native_pcm_source *source);

private:
    template<typename F>
    F resolve(const char *name);

    std::unique_ptr<QLibrary> m_library;
    struct Symbols;
    std::unique_ptr<Symbols> m_symbols;
};

} // namespace tolvic
