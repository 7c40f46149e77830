/*
 * Takes the command line from Windows as UTF-16 and converts each argument on its own, so a
 * malformed one becomes empty without affecting the rest.
 */
#include "entry_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace tolvic::host {

std::string WideToUtf8(const wchar_t *text)
{
    if (!text)
        return {};
    // The count includes the terminator: 0 means failure and 1 an empty text. For a single U+00E9
    // it is 3, so length is 2.
    const int sizeWithTerminator = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (sizeWithTerminator <= 1)
        return {};
    const int length = sizeWithTerminator - 1;
    std::string utf8(static_cast<size_t>(length), '\0');
    const int converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(std::wcslen(text)), utf8.data(), length,
                                              nullptr, nullptr);
    if (converted == 0)
        return {};
    return utf8;
}

std::vector<std::string> CollectEntryArguments()
{
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(WideToUtf8(argv[i]));
    // Freed once the arguments have been copied out.
    LocalFree(argv);
    return arguments;
}

} // namespace tolvic::host
