#ifndef CAPTURE_VEIL_PLUGIN_C_API_H
#define CAPTURE_VEIL_PLUGIN_C_API_H

#include "tolvic_engine/tolvic_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's one export: adds the channel "capture_veil" to the registrar's messenger and
 * hands the plug-in object to the registrar. */
TOLVIC_PLUGIN_EXPORT void CaptureVeilPluginRegisterWithRegistrar(TolvicRegistrar *registrar);

#ifdef __cplusplus
}
#endif

#endif
