#pragma once

#include <QString>

// libmpv is not linked into the program: the screens call its functions through entry points of
// their own (generated from libmpv's headers by tools/mpv/generate_forwarders.py, kept inside the
// screens library), which load libmpv, and with it FFmpeg and the sound libraries, at the first
// call: when the first player is made.
namespace tolvic::mpv_library {

// libmpv's file name (its soname).
const char *fileName();

// Loads libmpv for good at the first call and answers its function `name`; nullptr when the library
// or the function cannot be loaded (the reason is logged once).
void *entry(const char *name);

// A function that cannot be loaded after libmpv's first player was made: ends the process.
[[noreturn]] void missing(const char *name);

// Whether libmpv is loaded in this process for good.
bool isLoaded();

} // namespace tolvic::mpv_library
