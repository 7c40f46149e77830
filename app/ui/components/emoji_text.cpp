/*
 * Finds the emoji in a text and gets them drawn with the colour emoji font. emojiRanges picks
 * candidate code points, cuts out the grapheme cluster at each and lets isEmoji decide from the
 * range tables. The font functions add a fontconfig rule, load the carried font when the family is
 * missing, and give out a format only when the font is there. labelText serves plain labels, which
 * carry no formats.
 */
#include "ui/components/emoji_text.h"

#include "backend/logger.h"

#include <QDir>
#include <QFontDatabase>
#include <QString>
#include <QTextBoundaryFinder>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>

namespace tolvic::emoji_text {

namespace {

constexpr char32_t kVariationText = 0xfe0e;
constexpr char32_t kVariationEmoji = 0xfe0f;
constexpr char32_t kJoiner = 0x200d;
constexpr char32_t kKeycap = 0x20e3;

// A binary search, so the ranges must be sorted and must not overlap. upper_bound finds the first
// range that starts after c, and only the one before it can hold c; there is none when c lies
// below the whole table.
bool inRanges(const CodeRange *ranges, int count, char32_t c)
{
    const CodeRange *end = ranges + count;
    const CodeRange *it = std::upper_bound(ranges, end, c, [](char32_t value, const CodeRange &range) { return value < range.first; });
    return it != ranges && c <= (it - 1)->last;
}

bool isPresentation(char32_t c)
{
    return inRanges(kEmojiPresentation, kEmojiPresentationCount, c);
}

bool isPictographic(char32_t c)
{
    return inRanges(kExtendedPictographic, kExtendedPictographicCount, c);
}

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1f1e6 && c <= 0x1f1ff;
}

bool isSkinTone(char32_t c)
{
    return c >= 0x1f3fb && c <= 0x1f3ff;
}

bool isTag(char32_t c)
{
    return c >= 0xe0020 && c <= 0xe007f;
}

bool isKeycapBase(char32_t c)
{
    return (c >= u'0' && c <= u'9') || c == u'#' || c == u'*';
}

// Joins a surrogate pair into one code point and reports the UTF-16 units it took, 2 or 1. A lone
// surrogate comes back unchanged with length 1. The index must lie inside the text.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype *length)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        *length = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    *length = 1;
    return c.unicode();
}

// Whether a user-perceived character is drawn as an emoji.
bool isEmoji(QStringView cluster)
{
    qsizetype length = 0;
    const char32_t first = codePointAt(cluster, 0, &length);
    bool variationEmoji = false;
    bool variationText = false;
    bool joined = false;
    bool keycap = false;
    bool modified = false;
    int indicators = 0;
    for (qsizetype i = 0; i < cluster.size(); i += length) {
        const char32_t c = codePointAt(cluster, i, &length);
        variationEmoji |= c == kVariationEmoji;
        variationText |= c == kVariationText;
        joined |= c == kJoiner;
        keycap |= c == kKeycap;
        modified |= isSkinTone(c) || isTag(c);
        indicators += isRegionalIndicator(c) ? 1 : 0;
    }
    // A keycap is judged by its base alone, before the other tests: a digit with U+20E3 counts, a
    // letter with it does not.
    if (keycap)
        return isKeycapBase(first);
    if (indicators == 2)
        return true;
    // U+FE0E asks for the text look, but does not override a joined sequence.
    if (variationText && !joined)
        return false;
    if (isPresentation(first) || isSkinTone(first))
        return true;
    // A pictograph that is text by default needs a sign of emoji use: U+2764 alone gives false,
    // followed by U+FE0F it gives true.
    return isPictographic(first) && (variationEmoji || joined || modified);
}

} // namespace

void preferColourEmoji()
{
    // The static initialiser runs once, so further calls do not add the rule again. Its result is
    // dropped: when the rule cannot be loaded, the font order simply stays as it was.
    static const bool done = [] {
        // Appended right after the screens' text font wherever it is asked for.
        static const char kRule[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <match target="pattern">
    <test name="family"><string>Noto Sans</string></test>
    <edit name="family" mode="append" binding="strong"><string>Noto Color Emoji</string></edit>
  </match>
</fontconfig>
)";
        FcConfig *config = FcConfigGetCurrent();
        return config && FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8 *>(kRule), FcFalse) == FcTrue;
    }();
    Q_UNUSED(done);
}

std::vector<Range> emojiRanges(QStringView text)
{
    std::vector<Range> ranges;
    // A user-perceived character is at most this long here: longer ones are cut at it.
    constexpr qsizetype kLongestCluster = 64;
    qsizetype length = 0;
    for (qsizetype i = 0; i < text.size(); i += length) {
        const char32_t c = codePointAt(text, i, &length);
        // A cheap test that keeps the boundary finder to places where an emoji can start. Below
        // U+00A9 only a digit, # or * directly before U+FE0F or U+20E3 passes, so ordinary numbers
        // cost little.
        const bool candidate =
            c >= 0xa9 ? (isPictographic(c) || isPresentation(c) || isRegionalIndicator(c))
                      : isKeycapBase(c) && i + 1 < text.size() && (text[i + 1] == QChar(kVariationEmoji) || text[i + 1] == QChar(kKeycap));
        if (!candidate)
            continue;
        // The short copy bounds the work for each candidate; taking the whole rest of the text
        // would make long texts full of emoji slow.
        const QString window = text.mid(i, kLongestCluster).toString();
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, window);
        clusters.setPosition(0);
        qsizetype end = clusters.toNextBoundary();
        // Without a boundary, the code point's own length keeps the loop moving.
        if (end <= 0)
            end = length;
        if (isEmoji(QStringView(window).first(end)))
            ranges.push_back(Range{int(i), int(i + end)});
        // Goes on after the whole cluster, emoji or not, so that the later parts of a joined
        // sequence are not reported as emoji of their own.
        length = end;
    }
    return ranges;
}

namespace {

std::atomic<bool> carriedFontLoaded{false};

} // namespace

bool loadCarriedColourFont(const QString &directory)
{
    // False here means that nothing had to be loaded. A loaded application font is listed too, so
    // a second call also ends here.
    if (QFontDatabase::families().contains(QString::fromLatin1(kFamily)))
        return false;
    const QString file = QDir(directory).filePath(QString::fromLatin1(kCarriedFile));
    const int id = QFontDatabase::addApplicationFont(file);
    // A file that loads but lacks the expected family counts as a failure, because the formats ask
    // for the font by that name.
    if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(kFamily))) {
        logger().w(QStringLiteral("The colour emoji font could not be loaded from ") + file
                   + QStringLiteral(": emoji that no installed font has show as boxes"));
        return false;
    }
    carriedFontLoaded = true;
    return true;
}

bool colourFontInstalled()
{
    // (The carried font, once loaded, is among the families too; the flag covers a first look
    // taken before it was.)
    static const bool installed = QFontDatabase::families().contains(QString::fromLatin1(kFamily));
    return installed || carriedFontLoaded;
}

std::optional<QTextCharFormat> emojiFormat()
{
    if (!colourFontInstalled())
        return std::nullopt;
    QTextCharFormat format;
    format.setFontFamilies(QStringList{QString::fromLatin1(kFamily)});
    format.setFontStyleStrategy(QFont::NoFontMerging);
    return format;
}

QString labelText(QString text)
{
    // After a removal i points at the joiner and the search resumes there; otherwise ++i passes
    // the kept U+FE0F. One at the very end stays. U+2764 U+FE0F U+200D U+1F525 shrinks from 5
    // units to 4.
    for (qsizetype i = text.indexOf(u'\ufe0f'); i >= 0 && i + 1 < text.size(); i = text.indexOf(u'\ufe0f', i)) {
        if (text.at(i + 1) == u'\u200d')
            text.remove(i, 1);
        else
            ++i;
    }
    return text;
}

QFont emojiFont(const QFont &base)
{
    QFont font = base;
    font.setFamilies(QStringList{QString::fromLatin1(kFamily)});
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

} // namespace tolvic::emoji_text

namespace tolvic {

Emoji::Emoji(QObject *parent)
    : QObject(parent)
{
}

QString Emoji::label(const QString &text) const
{
    return emoji_text::labelText(text);
}

} // namespace tolvic
