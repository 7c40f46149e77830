/*
 * Finds the mentions and web addresses of a message text and returns them as sorted, disjoint
 * spans. Mentions are checked against the text first and then act as excluded ranges for the link
 * finder, so a mention wins over a link in the same place. The link finder scans from left to
 * right, using tables computed once per text to decide whether an address starts at a position and
 * where it ends. Each candidate is then trimmed, tested against the exclusions and normalised
 * before it is kept.
 */
#include "ui/conversation/text_spans.h"

#include "ui/components/display_text.h"

#include <algorithm>

namespace tolvic {

namespace {

// The white space of the address pattern (a JavaScript `\s`).
bool isSpace(char16_t c)
{
    switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case 0x00a0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

bool isAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool isAlnum(char16_t c)
{
    return isAsciiLetter(c) || isAsciiDigit(c);
}

bool isLabelChar(char16_t c)
{
    return isAlnum(c) || c == u'-';
}

char16_t lower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

// "http://" or "https://" at `at` (any case): the length of the prefix, else 0.
int schemeLength(const QString &text, int at)
{
    static const char16_t kHttp[] = u"http";
    const int n = int(text.size());
    if (at + 7 > n)
        return 0;
    for (int i = 0; i < 4; ++i) {
        if (lower(text[at + i].unicode()) != kHttp[i])
            return 0;
    }
    int pos = at + 4;
    if (lower(text[pos].unicode()) == u's')
        ++pos;
    if (pos + 3 > n || text[pos] != u':' || text[pos + 1] != u'/' || text[pos + 2] != u'/')
        return 0;
    return pos + 3 - at;
}

bool precededByWordCharacter(const QString &text, int start)
{
    if (start == 0)
        return false;
    const QChar c = text[start - 1];
    // Covers letters beyond ASCII, which the address tables do not treat as label characters and
    // so would let a chain begin right after one.
    if (c.isLetterOrNumber())
        return true;
    switch (c.unicode()) {
    case u'@':
    case u'.':
    case u'_':
    case u'%':
    case u'+':
    case u'-':
        return true;
    default:
        return false;
    }
}

bool isTrailingPunctuation(QChar c)
{
    switch (c.unicode()) {
    case u'!':
    case u')':
    case u',':
    case u'.':
    case u':':
    case u';':
    case u'?':
        return true;
    default:
        return false;
    }
}

bool overlaps(int start, int end, int otherStart, int otherEnd)
{
    // The ends are exclusive, so ranges that only touch, such as 0–5 and 5–9, do not overlap.
    return start < otherEnd && otherStart < end;
}

bool isHighSurrogate(const QString &text, int index)
{
    return index >= 0 && index < text.size() && text[index].isHighSurrogate();
}

bool splitsSurrogatePair(const QString &text, int position)
{
    // The start and the end of the text can never split a pair, which also keeps both reads in
    // range.
    return position > 0 && position < text.size() && isHighSurrogate(text, position - 1) && text[position].isLowSurrogate();
}

// Keeps the earliest range of each overlap; with equal starts the stable sort lets the one given
// first win. Comparing with the last kept range is enough because the kept ones are already sorted
// and disjoint: of 0–5, 3–8 and 5–9 the first and third stay.
template<typename Range>
std::vector<Range> dedupeRanges(std::vector<Range> ranges)
{
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> kept;
    for (Range &range : ranges) {
        if (!kept.empty() && range.start < kept.back().end)
            continue;
        kept.push_back(std::move(range));
    }
    return kept;
}

// The tables behind the address pattern "(label.)+tld(:port)?(path)?", one pass each from the
// right. A label is 1 to 63 letters, digits and inner hyphens directly followed by a dot; the
// top-level label is 2 to 63 letters. For a start position the labels follow one another without
// choice, so the pattern's backtracking over the number of labels comes down to "the last label
// start of the chain where at least two letters follow", kept in `lastTld`.
struct AddressTables {
    std::vector<int> lastTld; // -1: no address starts here
    std::vector<int> letters; // ASCII letters from here on
    std::vector<int> nextSpace;

    explicit AddressTables(const QString &text)
    {
        const int n = int(text.size());
        // The extra entry at index n stands for the end of the text, so reading position p + 1, or
        // the position after a final dot, needs no bounds check.
        lastTld.assign(std::size_t(n) + 1, -1);
        letters.assign(std::size_t(n) + 1, 0);
        nextSpace.assign(std::size_t(n) + 1, n);
        std::vector<int> runEnd(std::size_t(n) + 1, n);
        for (int p = n - 1; p >= 0; --p) {
            const char16_t c = text[p].unicode();
            const auto i = std::size_t(p);
            letters[i] = isAsciiLetter(c) ? letters[i + 1] + 1 : 0;
            nextSpace[i] = isSpace(c) ? p : nextSpace[i + 1];
            // The exclusive end of the run of label characters from p on; it is p itself when
            // there is no such character, which gives length 0 below.
            runEnd[i] = isLabelChar(c) ? (p + 1 < n && isLabelChar(text[p + 1].unicode()) ? runEnd[i + 1] : p + 1) : p;
        }
        // Goes from right to left because each entry needs the finished entry of the label after
        // the dot.
        for (int p = n - 1; p >= 0; --p) {
            const int end = runEnd[std::size_t(p)];
            const int length = end - p;
            const bool label = length >= 1 && length <= 63 && isAlnum(text[p].unicode()) && isAlnum(text[end - 1].unicode()) && end < n
                               && text[end] == u'.';
            if (!label)
                continue;
            const int next = end + 1;
            const int further = lastTld[std::size_t(next)];
            // Prefers the farthest top-level label. In "a.bc.de" position 2 gets 5, and position 0
            // takes over that 5. In "a.bc.d" only one letter follows the second dot, so position 2
            // gets -1 and position 0 falls back to 2, which makes the address "a.bc".
            lastTld[std::size_t(p)] = further >= 0 ? further : (letters[std::size_t(next)] >= 2 ? next : -1);
        }
    }
};

} // namespace

std::optional<QUrl> _normalizeUrl(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Without a scheme QUrl would read "example.com" as a relative path with an empty host, and
    // the host check below would refuse it.
    const QString withScheme = schemeLength(trimmed, 0) > 0 ? trimmed : QStringLiteral("https://") + trimmed;
    const QUrl url(withScheme, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

std::vector<TextLinkRange> buildTextLinkRanges(const QString &text, const std::vector<TextExcludeRange> &exclude)
{
    const int n = int(text.size());
    std::vector<TextLinkRange> ranges;
    if (n == 0)
        return ranges;
    const AddressTables tables(text);
    int s = 0;
    while (s < n) {
        int end = -1;
        const int scheme = schemeLength(text, s);
        if (scheme > 0 && s + scheme < n && !isSpace(text[s + scheme].unicode())) {
            end = tables.nextSpace[std::size_t(s + scheme)];
        } else if (const int tld = tables.lastTld[std::size_t(s)]; tld >= 0) {
            int pos = tld + std::min(63, tables.letters[std::size_t(tld)]);
            // A port needs at least one digit and takes at most five; otherwise the colon stays
            // outside the address. In "a.com:8080/x" `pos` moves from 5 to 10, and the slash there
            // extends the address to 12.
            if (pos + 1 < n && text[pos] == u':' && isAsciiDigit(text[pos + 1].unicode())) {
                int digits = pos + 1;
                while (digits < n && digits - (pos + 1) < 5 && isAsciiDigit(text[digits].unicode()))
                    ++digits;
                pos = digits;
            }
            if (pos < n && (text[pos] == u'/' || text[pos] == u'?' || text[pos] == u'#'))
                pos = tables.nextSpace[std::size_t(pos)];
            end = pos;
        }
        if (end < 0) {
            ++s;
            continue;
        }
        const int start = s;
        // Jumps past the whole candidate, even if it is rejected below, so its inside is not
        // scanned again. This keeps the scan linear.
        s = end;
        if (precededByWordCharacter(text, start))
            continue;
        // A direction mark typed after an address (as right-to-left writing puts one there) is
        // text after the link, as a full stop is.
        while (end > start && (isTrailingPunctuation(text[end - 1]) || display_text::isDirectionMark(text[end - 1].unicode())))
            --end;
        if (end == start)
            continue;
        // Tested after trimming, so a mention that touches only the cut-off punctuation does not
        // remove the link.
        const bool excluded = std::any_of(exclude.begin(), exclude.end(),
                                          [&](const TextExcludeRange &range) { return overlaps(start, end, range.start, range.end); });
        if (excluded)
            continue;
        const std::optional<QUrl> url = _normalizeUrl(text.mid(start, end - start));
        if (!url)
            continue;
        // The positions refer to the text as written, while the stored address is the normalised
        // and encoded form.
        ranges.push_back(TextLinkRange{start, end, url->toString(QUrl::FullyEncoded)});
    }
    return dedupeRanges(std::move(ranges));
}

std::vector<_SpanRange> _buildMentionRanges(const QString &text, const std::vector<TextMessageMention> &mentions)
{
    const std::int64_t length = text.size();
    std::vector<_SpanRange> ranges;
    for (const TextMessageMention &mention : mentions) {
        const std::int64_t start = mention.startIndex;
        // Compares by subtraction so that a huge stored start cannot overflow a sum; the length
        // test before it keeps the difference from going negative. In a text of 10 units a mention
        // of length 4 may start at 6 but not at 7.
        if (start < 0 || mention.length <= 0 || mention.length > length || start > length - mention.length)
            continue;
        const int begin = int(start);
        const int end = int(start + mention.length);
        if (splitsSurrogatePair(text, begin) || splitsSurrogatePair(text, end))
            continue;
        ranges.push_back(_SpanRange{begin, end, _SpanType::mention, {}});
    }
    return dedupeRanges(std::move(ranges));
}

std::vector<_SpanRange> _buildTextSpans(const QString &text, const std::vector<TextMessageMention> &mentions)
{
    if (text.isEmpty())
        return {};
    std::vector<_SpanRange> spans = _buildMentionRanges(text, mentions);
    std::vector<TextExcludeRange> exclude;
    exclude.reserve(spans.size());
    for (const _SpanRange &mention : spans)
        exclude.push_back(TextExcludeRange{mention.start, mention.end});
    for (TextLinkRange &link : buildTextLinkRanges(text, exclude))
        spans.push_back(_SpanRange{link.start, link.end, _SpanType::link, std::move(link.url)});
    // Sorting is enough here: each list is disjoint in itself, and no link overlaps a mention
    // because the mentions were excluded.
    std::stable_sort(spans.begin(), spans.end(), [](const _SpanRange &a, const _SpanRange &b) { return a.start < b.start; });
    return spans;
}

} // namespace tolvic
