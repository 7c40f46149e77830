#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace tolvic {

// Positions in these types count UTF-16 code units (QString indices).

// One tracked mention of the composer's text: "@" and the user's full name at [start, end).
struct MentionEntry {
    QString userId;
    QString text;
    int start = 0;
    int end = 0;

    // The range lies inside the text and holds exactly `text`.
    bool isValidIn(const QString &fullText) const;
    bool operator==(const MentionEntry &) const = default;
};

// A mention being typed: the "@" at `start` and the characters between it and the cursor.
struct _MentionMatch {
    int start = 0;
    QString query;

    // The match ending at a collapsed cursor: the nearest "@" before it that does not follow a
    // word character, with no white space between it and the cursor. Looks back only as far as
    // the word under the cursor reaches.
    static std::optional<_MentionMatch> fromText(const QString &text, int selectionStart, int selectionEnd);
    bool operator==(const _MentionMatch &) const = default;
};

// The changed part of an edit: the old text between `start` and `end` was replaced.
struct _TextChangeRange {
    int start = 0;
    int end = 0;

    // From the common prefix and suffix of the two texts; none when they are equal. The range
    // is widened to whole characters (grapheme clusters) of the old text, so that acting on it
    // never splits one.
    static std::optional<_TextChangeRange> from(const QString &oldText, const QString &newText);
    bool operator==(const _TextChangeRange &) const = default;
};

// Grapheme cluster boundaries around a position, looking only at the text near it.
// The boundary at or before `position` (`position` itself when it is one).
int previousCharacterBoundary(const QString &text, int position);
// The boundary at or after `position`.
int nextCharacterBoundary(const QString &text, int position);
// The start of the character that ends at `position` (position > 0), for Backspace.
int characterStartBefore(const QString &text, int position);
// The end of the character that starts at `position` (position < length), for Delete.
int characterEndAfter(const QString &text, int position);

// What an edit does to the tracked mentions.
namespace mention_edit {

// Whole-mention deletion: when the new text is shorter and the changed range touches mentions,
// the deletion grows to the whole mentions (each with one following plain space). Gives the
// widened range [a, b) of the old text and the mentions that stay (shifted), or none when no
// mention was touched or the edit does not shorten the text.
struct WholeDeletion {
    int start = 0;
    int end = 0;
    std::vector<MentionEntry> kept;
};
std::optional<WholeDeletion> maybeDeleteWholeMentions(const QString &oldText, const QString &newText, const _TextChangeRange &range,
                                                      const std::vector<MentionEntry> &mentions);

// Shifting and dropping: mentions before the change stay, those after it move, those it touched
// are dropped, and so is any that no longer matches the new text. Sorted by start.
std::vector<MentionEntry> syncMentionsForChange(const QString &oldText, const QString &newText, const _TextChangeRange &range,
                                                const std::vector<MentionEntry> &mentions);

} // namespace mention_edit

} // namespace tolvic
