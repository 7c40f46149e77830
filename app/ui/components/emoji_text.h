#pragma once

#include <QFont>
#include <QObject>
#include <QStringView>
#include <QTextCharFormat>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace tolvic::emoji_text {

// Emoji are drawn with Debian's colour emoji font (fonts-noto-color-emoji), which the program
// carries beside it for machines without it. Qt 6.4 takes each
// character from the first font that has it, so without help a heart comes from DejaVu Sans in
// black and white, and a joined sequence (❤️‍🔥) falls apart into glyphs of several fonts.
inline constexpr const char kFamily[] = "Noto Color Emoji";

// Has fontconfig offer the colour emoji font right after the screens' text font, before the
// fonts that draw emoji in black and white (DejaVu Sans, Noto Sans Symbols2): any emoji drawn
// in plain text is in colour. Call once before text is first drawn.
void preferColourEmoji();

struct Range {
    int start = 0; // UTF-16 positions, the end exclusive
    int end = 0;
    bool operator==(const Range &) const = default;
};

// The emoji of a text, each a whole user-perceived character (a joined sequence, a flag, a keycap,
// an emoji with its skin tone or its U+FE0F), in order. A symbol that is text by default (©, ❤
// without U+FE0F, a digit) is not one.
std::vector<Range> emojiRanges(QStringView text);

// The file of the colour emoji font the program carries, in `directory` (the program's "fonts"
// directory, where the build and `cmake --install` put it from the Debian package).
inline constexpr const char kCarriedFile[] = "NotoColorEmoji.ttf";

// Loads the carried colour emoji font from `directory` when the system has no font of its family
// (a minimal desktop, another colour font), so that every machine draws every emoji the picker
// offers, in colour. Call once at start, before text is first drawn; true when the carried font
// was loaded.
bool loadCarriedColourFont(const QString &directory);

// Whether the colour emoji font is there, the system's or the carried one.
bool colourFontInstalled();

// The format an emoji is drawn with where the text has formats (message bubbles, the message
// field): the colour emoji font alone, without falling back to another font, so that a sequence
// is shaped as one glyph. None where that font is neither installed nor carried (its file
// missing beside the program): a font named but missing would draw every emoji as a box, so the
// emoji are left to the fonts that have them.
std::optional<QTextCharFormat> emojiFormat();
// The font itself, at the size of `base`.
QFont emojiFont(const QFont &base);

// A text as a plain label (a name) is given it, so that a joined emoji is one glyph there too.
// Without formats Qt 6.4 takes each character from the first font that has it: the colour emoji
// font for the emoji and the joiner after one, but U+FE0F from DejaVu Sans (the colour font does
// not map it), which splits the sequence into its parts. The colour font's joined glyphs are made
// without it, so a U+FE0F right before a joiner is left out.
QString labelText(QString text);

// The code point ranges of two emoji properties (generated from Unicode's emoji-data.txt).
struct CodeRange {
    char32_t first;
    char32_t last;
};
extern const CodeRange kEmojiPresentation[];
extern const int kEmojiPresentationCount;
extern const CodeRange kExtendedPictographic[];
extern const int kExtendedPictographicCount;

} // namespace tolvic::emoji_text

namespace tolvic {

// The screens' access to emoji_text: `Emoji.label(name)`.
class Emoji : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Emoji(QObject *parent = nullptr);

    Q_INVOKABLE QString label(const QString &text) const;
};

} // namespace tolvic
