/*
 * Produces UTF-8 text: UTF-16 is converted unit by unit, while byte arguments are checked and
 * either passed on unchanged or replaced by the empty text.
 */
#include "entry_arguments.h"

#include "tolvic_engine/standard_codec.h"

namespace tolvic::host {

namespace {

// Expects a code point up to 0x10ffff that is no surrogate; nothing is checked here. For example,
// 0x20ac takes the three-byte branch and gives e2 82 ac.
void appendUtf8(std::string &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // One unit gives at most three bytes and a surrogate pair four, so the result never outgrows
    // this.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 >= text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff)
                return {};
            // For example, d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
            ++i;
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            return {};
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::vector<std::string> collectEntryArguments(int argc, const char *const *argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i] ? argv[i] : "");
        // A rejected argument still takes its place, so the later ones keep their positions.
        if (engine::isValidUtf8(reinterpret_cast<const uint8_t *>(argument.data()), argument.size()))
            arguments.emplace_back(argument);
        else
            arguments.emplace_back();
    }
    return arguments;
}

} // namespace tolvic::host
