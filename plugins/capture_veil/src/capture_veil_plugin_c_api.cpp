/*
 * Forwards the exported C registration call to the plug-in class.
 */
#include "capture_veil/capture_veil_plugin_c_api.h"

#include "capture_veil_plugin.h"

void CaptureVeilPluginRegisterWithRegistrar(TolvicRegistrar *registrar)
{
    capture_veil::CaptureVeilPlugin::AttachToRegistrar(registrar);
}
