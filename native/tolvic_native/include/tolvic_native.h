/* C interface of tolvic_native, the native companion library.
 *
 * Every operation goes through one of two dispatchers: the caller names the function by its id
 * and passes its arguments as one wire-encoded buffer that it obtained from
 * tolvic_native_buffer_new/_grow; the library takes that buffer over. Results come back as a
 * result frame (kind byte, then the value). */
#ifndef TOLVIC_NATIVE_H
#define TOLVIC_NATIVE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TOLVIC_NATIVE_BUILDING)
#define TOLVIC_NATIVE_API __declspec(dllexport)
#else
#define TOLVIC_NATIVE_API __declspec(dllimport)
#endif
#else
#define TOLVIC_NATIVE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tolvic_native_result {
    uint8_t *ptr;
    int64_t len;
} tolvic_native_result;

/* Receives the result frame of an asynchronous call; may be called from any thread of the
 * library. The bytes are only valid during the call. */
typedef void (*tolvic_native_post_fn)(int64_t port, const uint8_t *frame, int64_t len);

/* PCM input for the recorder: signed 16-bit interleaved samples. `start` begins delivery to
 * `sink` (from any thread) until `stop` returns; it answers 0 on success. */
typedef void (*tolvic_native_pcm_sink_fn)(void *sink_context, const int16_t *samples, int32_t frames);
typedef struct tolvic_native_pcm_source {
    void *context;
    int32_t sample_rate;
    int32_t channels;
    int32_t (*start)(void *context, tolvic_native_pcm_sink_fn sink, void *sink_context);
    void (*stop)(void *context);
} tolvic_native_pcm_source;

TOLVIC_NATIVE_API int32_t tolvic_native_interface_hash(void);
TOLVIC_NATIVE_API void tolvic_native_init_post(tolvic_native_post_fn post);
TOLVIC_NATIVE_API void tolvic_native_shutdown(void);

TOLVIC_NATIVE_API uint8_t *tolvic_native_buffer_new(int64_t capacity);
TOLVIC_NATIVE_API uint8_t *tolvic_native_buffer_grow(uint8_t *ptr, int64_t capacity, int64_t new_capacity);
TOLVIC_NATIVE_API void tolvic_native_buffer_free(uint8_t *ptr, int64_t capacity);

TOLVIC_NATIVE_API tolvic_native_result tolvic_native_dispatch_sync(int32_t func_id, uint8_t *ptr, int64_t capacity, int64_t len);
TOLVIC_NATIVE_API void tolvic_native_dispatch_async(int32_t func_id, int64_t port, uint8_t *ptr, int64_t capacity, int64_t len);
TOLVIC_NATIVE_API void tolvic_native_result_free(uint8_t *ptr, int64_t len);

TOLVIC_NATIVE_API void tolvic_native_olm_account_increment(uint64_t handle);
TOLVIC_NATIVE_API void tolvic_native_olm_account_decrement(uint64_t handle);
TOLVIC_NATIVE_API void tolvic_native_olm_session_increment(uint64_t handle);
TOLVIC_NATIVE_API void tolvic_native_olm_session_decrement(uint64_t handle);
TOLVIC_NATIVE_API void tolvic_native_olm_message_increment(uint64_t handle);
TOLVIC_NATIVE_API void tolvic_native_olm_message_decrement(uint64_t handle);
/* Number of Olm objects still referenced, for leak checks. */
TOLVIC_NATIVE_API int64_t tolvic_native_olm_live_objects(void);

/* Key that seals account and session pickles; pickling fails until one is set. */
TOLVIC_NATIVE_API void tolvic_native_olm_set_pickle_key(const uint8_t *key, int64_t len);

/* Installs the recorder's PCM source (copied); NULL removes it. */
TOLVIC_NATIVE_API void tolvic_native_audio_set_source(const tolvic_native_pcm_source *source);

#ifdef __cplusplus
}
#endif

#endif
