/*
 * Finds the mention being typed at the cursor and keeps tracked mentions in step with edits.
 * _TextChangeRange::from() reduces two versions of a text to one changed range of the old text,
 * widened to whole characters by the boundary functions. The mention_edit functions take that
 * range and either widen a deletion to whole mentions or move the mentions along. Positions are
 * UTF-16 indexes, ranges exclude their end, and no state is kept between calls.
 */
#include "ui/composer/mention_text.h"

#include <QStringView>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tolvic {

namespace {

// Where a bounded look at the text may start: never inside a surrogate pair, and after a plain
// ASCII character where one is near, since no character joins across it from further back
// (flag pairs count the regional indicators before them).
int windowStart(const QString &text, int position, int reach)
{
    // Callers pass a position below the text's length, so `from` can be read below. The walk back
    // to an ASCII character gives up after 4096 units, which may leave `from` in the middle of a
    // surrogate pair.
    int from = std::max(0, position - reach);
    const int limit = std::max(0, from - 4096);
    while (from > limit && text.at(from - 1).unicode() >= 0x80)
        --from;
    if (from > 0 && text.at(from).isLowSurrogate())
        --from;
    return from;
}

// ASCII only, so an "@" right after "é" can start a mention while one after "e" can't.
bool isWordCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

} // namespace

bool MentionEntry::isValidIn(const QString &fullText) const
{
    return start >= 0 && start < end && end <= fullText.size() && QStringView(fullText).mid(start, end - start) == text;
}

// Returns the position itself when it is a boundary, else the nearest one before it. In "a😀b" the
// emoji takes indexes 1 and 2, so position 2 gives 1.
int previousCharacterBoundary(const QString &text, int position)
{
    const int length = int(text.size());
    if (position <= 0)
        return 0;
    if (position >= length)
        return length;
    for (int reach = 64;; reach *= 2) {
        const int from = windowStart(text, position, reach);
        const int to = std::min(length, position + 64);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, QStringView(text).mid(from, to - from).toString());
        finder.setPosition(position - from);
        if (finder.isAtBoundary())
            return position;
        const int boundary = int(finder.toPreviousBoundary());
        // A boundary at the window's start may be the window's, not the text's: look further back.
        if (boundary > 0 || from == 0)
            return from + std::max(0, boundary);
    }
}

int nextCharacterBoundary(const QString &text, int position)
{
    const int length = int(text.size());
    if (position <= 0)
        return 0;
    if (position >= length)
        return length;
    for (int reach = 64;; reach *= 2) {
        const int from = windowStart(text, position, 64);
        const int to = std::min(length, position + reach);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, QStringView(text).mid(from, to - from).toString());
        finder.setPosition(position - from);
        if (finder.isAtBoundary())
            return position;
        const int boundary = int(finder.toNextBoundary());
        // A boundary at the window's end may only be the cut, so it counts just when the window
        // ends with the text; otherwise a window reaching twice as far is tried.
        if ((boundary >= 0 && from + boundary < to) || to == length)
            return boundary < 0 ? length : from + boundary;
    }
}

// Stepping back one unit and rounding down gives the start of the character before the position:
// in "a😀", 3 becomes 2, then 1.
int characterStartBefore(const QString &text, int position)
{
    position = std::clamp(position, 0, int(text.size()));
    if (position == 0)
        return 0;
    return previousCharacterBoundary(text, position - 1);
}

int characterEndAfter(const QString &text, int position)
{
    position = std::clamp(position, 0, int(text.size()));
    if (position == text.size())
        return position;
    return nextCharacterBoundary(text, position + 1);
}

// Needs a bare cursor, not a selection. In "hi @bo" with the cursor at 6, the scan stops at the
// "@" at 3 and the query is "bo"; right after the "@" the query is empty.
std::optional<_MentionMatch> _MentionMatch::fromText(const QString &text, int selectionStart, int selectionEnd)
{
    if (selectionStart != selectionEnd || selectionStart < 1 || selectionStart > text.size())
        return std::nullopt;
    const int cursor = selectionStart;
    // The query may hold no white space, so the "@" lies within the word before the cursor.
    int at = cursor - 1;
    while (at >= 0 && text.at(at) != QLatin1Char('@')) {
        if (text.at(at).isSpace())
            return std::nullopt;
        --at;
    }
    if (at < 0)
        return std::nullopt;
    if (at > 0 && isWordCharacter(text.at(at - 1)))
        return std::nullopt;
    return _MentionMatch{at, text.mid(at + 1, cursor - at - 1)};
}

std::optional<_TextChangeRange> _TextChangeRange::from(const QString &oldText, const QString &newText)
{
    if (oldText == newText)
        return std::nullopt;
    const qsizetype oldLength = oldText.size();
    const qsizetype newLength = newText.size();
    const char16_t *oldData = reinterpret_cast<const char16_t *>(oldText.constData());
    const char16_t *newData = reinterpret_cast<const char16_t *>(newText.constData());
    const qsizetype shorter = std::min(oldLength, newLength);
    const qsizetype prefix = std::mismatch(oldData, oldData + shorter, newData).first - oldData;
    qsizetype suffix = 0;
    // The bounds keep the suffix from overlapping the prefix: "aaa" to "aa" has prefix 2 and
    // suffix 0, so the range is 2 to 3.
    while (suffix < oldLength - prefix && suffix < newLength - prefix && oldData[oldLength - 1 - suffix] == newData[newLength - 1 - suffix])
        ++suffix;
    // Two emoji can share their first surrogate, which puts the raw difference inside a character;
    // widening takes in the whole of it.
    const int start = previousCharacterBoundary(oldText, int(prefix));
    const int end = nextCharacterBoundary(oldText, int(oldLength - suffix));
    return _TextChangeRange{start, std::max(start, end)};
}

namespace mention_edit {

// Applies only when the text got shorter. Deleting the last "b" of "@bob" in "hi @bob ok" gives
// range 6 to 7; the mention at 3 to 7 and the space after it widen that to 3 to 8, leaving "hi
// ok".
std::optional<WholeDeletion> maybeDeleteWholeMentions(const QString &oldText, const QString &newText, const _TextChangeRange &range,
                                                      const std::vector<MentionEntry> &mentions)
{
    if (newText.size() >= oldText.size() || mentions.empty())
        return std::nullopt;
    int a = range.start;
    int b = range.end;
    bool touched = false;
    // Repeats until nothing grows, since a wider range may overlap a mention already passed over.
    for (bool changed = true; changed;) {
        changed = false;
        for (const MentionEntry &mention : mentions) {
            if (!(a < mention.end && mention.start < b))
                continue;
            touched = true;
            int reach = mention.end;
            if (reach < oldText.size() && oldText.at(reach) == QLatin1Char(' '))
                ++reach;
            if (mention.start < a) {
                a = mention.start;
                changed = true;
            }
            if (reach > b) {
                b = reach;
                changed = true;
            }
        }
    }
    if (!touched)
        return std::nullopt;
    WholeDeletion deletion{a, b, {}};
    // Mentions that overlap the final range match neither branch and are dropped with their text.
    for (const MentionEntry &mention : mentions) {
        if (mention.end <= a) {
            deletion.kept.push_back(mention);
        } else if (mention.start >= b) {
            MentionEntry moved = mention;
            moved.start -= b - a;
            moved.end -= b - a;
            deletion.kept.push_back(moved);
        }
    }
    return deletion;
}

// Mentions before the change stay, those after it move by the difference in length, and those it
// overlaps are dropped. An insertion has an empty range, so typing right at a mention's start
// moves it, while typing inside it drops it.
std::vector<MentionEntry> syncMentionsForChange(const QString &oldText, const QString &newText, const _TextChangeRange &range,
                                                const std::vector<MentionEntry> &mentions)
{
    const int delta = int(newText.size() - oldText.size());
    std::vector<MentionEntry> result;
    result.reserve(mentions.size());
    for (const MentionEntry &mention : mentions) {
        MentionEntry next = mention;
        if (mention.end <= range.start) {
            // before the change: unchanged
        } else if (mention.start >= range.end) {
            next.start += delta;
            next.end += delta;
        } else {
            continue;
        }
        if (next.isValidIn(newText))
            result.push_back(next);
    }
    // MentionHighlighter finds mentions by binary search and relies on this order.
    std::sort(result.begin(), result.end(), [](const MentionEntry &a, const MentionEntry &b) { return a.start < b.start; });
    return result;
}

} // namespace mention_edit

} // namespace tolvic
