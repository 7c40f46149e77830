/*
 * Makes direction-changing characters in names visible and keeps right-to-left names from
 * reordering their surroundings. isolatedName asks needsIsolating first, so plain names pass
 * through unchanged, and DisplayText offers it to QML.
 */
#include "ui/components/display_text.h"

#include <QChar>

namespace tolvic {

namespace display_text {

namespace {

constexpr char16_t kShownControl = 0xfffd;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool isRightToLeft(char32_t c)
{
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
        return true;
    default:
        return false;
    }
}

} // namespace

bool isBidiControl(char16_t c)
{
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool isDirectionMark(char16_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f;
}

bool needsIsolating(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (isBidiControl(c.unicode()) || isDirectionMark(c.unicode()))
            return true;
        char32_t code = c.unicode();
        // Right-to-left letters beyond U+FFFF come as surrogate pairs and show their direction
        // only when joined; ++i steps over the low half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            code = QChar::surrogateToUcs4(c, text[++i]);
        if (isRightToLeft(code))
            return true;
    }
    return false;
}

QString showBidiControls(QString text)
{
    for (QChar &c : text) {
        // These characters are one UTF-16 unit each, so replacing them in place keeps the length
        // and positions.
        if (isBidiControl(c.unicode()) || isDirectionMark(c.unicode()))
            c = QChar(kShownControl);
    }
    return text;
}

QString isolatedName(const QString &name)
{
    if (!needsIsolating(name))
        return name;
    // Replacing comes before wrapping: the added isolate characters are controls themselves and
    // would be replaced too, while a U+2069 left in the name could close the isolate early.
    return QChar(kFirstStrongIsolate) + showBidiControls(name) + QChar(kPopDirectionalIsolate);
}

} // namespace display_text

DisplayText::DisplayText(QObject *parent)
    : QObject(parent)
{
}

QString DisplayText::fileName(const QString &name) const
{
    return display_text::isolatedName(name);
}

} // namespace tolvic
