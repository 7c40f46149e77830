// The entry points of the media module (tolvic_native_media), loaded by media_module.cpp.
#include "module.h"

#define TOLVIC_NATIVE_MEDIA_API extern "C" __attribute__((visibility("default")))

using namespace tolvic_native;

TOLVIC_NATIVE_MEDIA_API void tolvic_native_media_register(OperationTable *table)
{
    // Collected in a local table first, so that each entry can be wrapped before it reaches the
    // loader's table.
    OperationTable own;
    registerAudioRecorder(own);
    registerMediaMetadata(own);
    for (const auto &[id, entry] : own) {
        // Failures become error frames here, inside the module, as the dispatcher would make them.
        Operation run = entry.run;
        const bool hasErrorText = entry.hasErrorText;
        (*table)[id] = OperationEntry{[run, hasErrorText](Reader &args, CallScope &scope) {
                                          try {
                                              return run(args, scope);
                                          } catch (const OperationError &error) {
                                              if (!hasErrorText)
                                                  throw Panic(error.text);
                                              return Writer(FrameKind::error).text(error.text).take();
                                          }
                                      },
                                      entry.async, entry.hasErrorText};
    }
}

TOLVIC_NATIVE_MEDIA_API void tolvic_native_media_init()
{
    // Called either while the module loads, if quiet was asked for earlier, or directly by a later
    // mediaQuiet().
    audioInit();
}

TOLVIC_NATIVE_MEDIA_API void tolvic_native_media_shutdown()
{
    audioShutdown();
}

TOLVIC_NATIVE_MEDIA_API void tolvic_native_media_set_source(const tolvic_native_pcm_source *source)
{
    // During loading the pointer refers to the loader's stored copy; on later changes it is the
    // caller's own pointer, or null to withdraw the source.
    audioSetSource(source);
}
