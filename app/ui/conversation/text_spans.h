#pragma once

#include "backend/database/tables.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace tolvic {

// Positions in these types count UTF-16 code units (QString indices); `start` is inclusive and
// `end` exclusive.

// One web address found in a text, with the address a click opens.
struct TextLinkRange {
    int start = 0;
    int end = 0;
    QString url;
    bool operator==(const TextLinkRange &) const = default;
};

// A range the link finder leaves alone (a mention).
struct TextExcludeRange {
    int start = 0;
    int end = 0;
    bool operator==(const TextExcludeRange &) const = default;
};

enum class _SpanType { mention, link };

// One styled range of a text bubble; `url` is set for links only.
struct _SpanRange {
    int start = 0;
    int end = 0;
    _SpanType type = _SpanType::mention;
    QString url;
    bool operator==(const _SpanRange &) const = default;
};

// The web addresses of `text` outside `exclude`, sorted by start, without overlaps. Runs in time
// linear in the text: every position is looked at a bounded number of times.
std::vector<TextLinkRange> buildTextLinkRanges(const QString &text, const std::vector<TextExcludeRange> &exclude = {});

// "https://" put in front of an address without an http(s) scheme; none when the result does not
// parse as an http(s) address with a host.
std::optional<QUrl> _normalizeUrl(const QString &text);

// The ranges of the mentions that fit the text: a negative start, a length that is not positive,
// an end past the text, or an edge inside a surrogate pair drops the mention; of overlapping
// ones the first by start stays.
std::vector<_SpanRange> _buildMentionRanges(const QString &text, const std::vector<TextMessageMention> &mentions);

// Mentions and links of a text, sorted by start and disjoint; the text between them is plain.
std::vector<_SpanRange> _buildTextSpans(const QString &text, const std::vector<TextMessageMention> &mentions);

} // namespace tolvic
