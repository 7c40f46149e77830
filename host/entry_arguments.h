#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvic::host {

// UTF-16 to UTF-8; text with an unpaired surrogate gives the empty text (so does empty input).
std::string utf16ToUtf8(std::u16string_view text);

// The program's arguments after its name, each as UTF-8; an argument that is not valid UTF-8
// is passed on as the empty text. On Linux the command line is bytes, UTF-8 by convention.
std::vector<std::string> collectEntryArguments(int argc, const char *const *argv);

#ifdef _WIN32
// The system's conversion of a UTF-16 text; invalid UTF-16 gives the empty text.
std::string WideToUtf8(const wchar_t *text);
// The process's command line (GetCommandLineW) split the system's way, without the program name.
std::vector<std::string> CollectEntryArguments();
#endif

} // namespace tolvic::host
