/*
 * Lists the host's kinds of native plug-in and registers those that come as separate libraries.
 * One table drives both uses: RegisterNativePlugins walks it in order and acts on entries with a
 * registration function, while the other entries only record their provider.
 */
#include "plugin_registrant.h"

#include "capture_veil/capture_veil_plugin_c_api.h"

namespace tolvic::host {

const std::array<NativePluginKind, 15> &nativePluginKinds()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::array<NativePluginKind, 15> kinds = {{
        {"camera capture", "Qt Multimedia", nullptr, nullptr},
        {"connectivity monitoring", "QNetworkInformation (Qt Network)", nullptr, nullptr},
        {"file drag-and-drop", "Qt Quick (DropArea)", nullptr, nullptr},
        {"web-view windows", "Qt WebEngine", nullptr, nullptr},
        {"emoji picker", "Qt Quick Controls", nullptr, nullptr},
        {"video thumbnails", "FFmpeg (libavformat, libavcodec)", nullptr, nullptr},
        {"file open and save dialogs", "Qt Quick Dialogs", nullptr, nullptr},
        {"image compression", "Qt Gui (QImageWriter)", nullptr, nullptr},
        {"video player libraries", "libmpv", nullptr, nullptr},
        {"video output", "libmpv render API in Qt Quick", nullptr, nullptr},
        {"PDF rendering", "Qt Pdf", nullptr, nullptr},
        {"screen information", "Qt Gui (QScreen)", nullptr, nullptr},
        {"capture protection", "capture_veil_plugin", "CaptureVeilPlugin", &CaptureVeilPluginRegisterWithRegistrar},
        {"URL launching", "QDesktopServices (Qt Gui)", nullptr, nullptr},
        {"window management", "Qt Gui (QWindow)", nullptr, nullptr},
    }};
    return kinds;
}

void RegisterNativePlugins(engine::Engine &engine)
{
    for (const NativePluginKind &kind : nativePluginKinds()) {
        // Only "capture protection" has a function here; the other entries also have a null
        // registrationName, which this check keeps away from registrarForPlugin.
        if (kind.registerWithRegistrar)
            kind.registerWithRegistrar(engine.registrarForPlugin(kind.registrationName));
    }
}

} // namespace tolvic::host
