// The texts of times and countdowns, the spans of text messages (links and mentions) and the
// pieces a long text is shown in.
#include "support/qt_printers.h"
#include "ui/conversation/message_format.h"
#include "ui/conversation/message_rows_model.h"
#include "ui/conversation/text_spans.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

TEST(MessageFormat, BubbleTimesAreLocalTwelveHourTimes)
{
    const struct {
        int hour;
        int minute;
        const char *expected;
    } cases[] = {{0, 30, "12:30 AM"}, {12, 5, "12:05 PM"},  {23, 59, "11:59 PM"}, {21, 5, "09:05 PM"},
                 {9, 5, "09:05 AM"},  {11, 59, "11:59 AM"}, {13, 0, "01:00 PM"},  {0, 0, "12:00 AM"}};
    for (const auto &c : cases) {
        const QDateTime local(QDate(2026, 5, 17), QTime(c.hour, c.minute), Qt::LocalTime);
        EXPECT_EQ(message_format::bubbleTime(local), QString::fromLatin1(c.expected)) << c.hour << ":" << c.minute;
        // The same instant given in UTC reads the same: the local clock decides.
        EXPECT_EQ(message_format::bubbleTime(local.toUTC()), QString::fromLatin1(c.expected));
    }
    EXPECT_EQ(message_format::bubbleTime(QDateTime()), QString());
}

TEST(MessageFormat, BurnCountdownTexts)
{
    const struct {
        std::int64_t seconds;
        const char *expected;
    } cases[] = {{0, ""},
                 {-3, ""},
                 {5, "00:05"},
                 {125, "02:05"},
                 {3599, "59:59"},
                 {3600, "1:00:00"},
                 {3661, "1:01:01"},
                 {86400 + 3661, "25:01:01"},
                 {36000, "10:00:00"}};
    for (const auto &c : cases)
        EXPECT_EQ(message_format::burnRemaining(c.seconds), QString::fromLatin1(c.expected)) << c.seconds;
}

TEST(MessageFormat, DayHeadersUseTheLocalCalendarDay)
{
    EXPECT_EQ(message_format::dayHeader(QDate(2026, 1, 5)), QStringLiteral("05 January 2026"));
    EXPECT_EQ(message_format::dayHeader(QDate(2025, 12, 31)), QStringLiteral("31 December 2025"));
    EXPECT_EQ(message_format::dayHeader(QDate(999, 9, 9)), QStringLiteral("09 September 0999"));
    // 00:05 local belongs to its own day, whatever the offset from UTC.
    const QDateTime justAfterMidnight(QDate(2026, 3, 1), QTime(0, 5), Qt::LocalTime);
    EXPECT_EQ(message_format::localDay(justAfterMidnight.toUTC()), QDate(2026, 3, 1));
}

struct LinkCase {
    const char *text;
    // Each link as "start-end url"; empty when there is none.
    std::vector<std::string> links;
};

std::vector<std::string> describe(const std::vector<TextLinkRange> &ranges)
{
    std::vector<std::string> out;
    for (const TextLinkRange &range : ranges)
        out.push_back(std::to_string(range.start) + "-" + std::to_string(range.end) + " " + range.url.toStdString());
    return out;
}

TEST(TextLinks, FindsAddressesAsThePatternDoes)
{
    const LinkCase cases[] = {
        {"see example.com.", {"4-15 https://example.com"}},
        {"see www.example.com/a?b=1#c, then", {"4-27 https://www.example.com/a?b=1#c"}},
        {"(https://example.com/x)", {"1-22 https://example.com/x"}},
        {"HTTP://Example.COM", {"0-18 http://example.com"}},
        {"mail bob@example.com now", {}},
        {"glued caf\u00e9example.com", {}},
        {"a1.example.com is fine", {"0-14 https://a1.example.com"}},
        {"x.co:8080/p and y.io:123456", {"0-11 https://x.co:8080/p", "16-26 https://y.io:12345"}},
        {"end with bang example.org!?", {"14-25 https://example.org"}},
        {"two: a.bc d.ef", {"5-9 https://a.bc", "10-14 https://d.ef"}},
        {"no tld a.b1 or 1.2.3.4", {}},
        {"www.com alone", {"0-7 https://www.com"}},
        {"http:// nothing", {}},
        {"https://x", {"0-9 https://x"}},
        {"trailing dots example.com...", {"14-25 https://example.com"}},
        {"-start.com and _x.com", {}},
        // A direction mark after an address is text after the link; one inside it stays.
        {"see https://abc.io/x\u200e now", {"4-20 https://abc.io/x"}},
        {"https://abc.io/x\u200f.", {"0-16 https://abc.io/x"}},
        {"www.abc.io/p\u061c", {"0-12 https://www.abc.io/p"}},
        {"https://abc.io/a\u200fb", {"0-18 https://abc.io/a%E2%80%8Fb"}},
        {"", {}},
        {"only text", {}},
    };
    for (const LinkCase &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(describe(buildTextLinkRanges(text)), c.links) << c.text;
    }
}

TEST(TextLinks, HostileAndHugeTextsGiveSaneResults)
{
    // Chains that make a backtracking matcher quadratic: single letters between dots, chained
    // "www.", digits for top-level labels. The finder looks at each position a bounded number of times.
    QString dots;
    for (int i = 0; i < 32 * 1024; ++i)
        dots += QStringLiteral("a.");
    EXPECT_TRUE(buildTextLinkRanges(dots).empty());
    QString www;
    while (www.size() < 64 * 1024)
        www += QStringLiteral("www.");
    const auto chained = buildTextLinkRanges(www);
    ASSERT_LE(chained.size(), 1u);
    if (!chained.empty())
        EXPECT_EQ(chained.front().start, 0);
    QString labels;
    while (labels.size() < 64 * 1024)
        labels += QStringLiteral("ab.");
    const auto one = buildTextLinkRanges(labels);
    ASSERT_EQ(one.size(), 1u); // one long address, the final dot trimmed
    EXPECT_EQ(one.front().start, 0);
    EXPECT_EQ(one.front().end, labels.size() - 1);
    QString longLabel(70, u'a');
    EXPECT_TRUE(buildTextLinkRanges(longLabel + QStringLiteral(".com")).empty()) << "labels are at most 63 long; the rest is glued";

    // Only http(s) addresses with a host come out, whatever the text holds.
    for (const char *text : {"javascript:alert(1)", "https://<img src=x>", "file:///etc/passwd", "https://\u202egoogle.com",
                             "ftp://example.com", "https://exa mple.com"}) {
        for (const TextLinkRange &range : buildTextLinkRanges(QString::fromUtf8(text))) {
            const QUrl url(range.url);
            EXPECT_TRUE(url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) << text;
            EXPECT_FALSE(url.host().isEmpty()) << text;
        }
    }
    EXPECT_TRUE(buildTextLinkRanges(QStringLiteral("javascript:alert(1)")).empty());
}

TEST(TextLinks, LinksInsideExcludedRangesAreLeftAlone)
{
    const QString text = QStringLiteral("@example.com and example.org");
    EXPECT_EQ(describe(buildTextLinkRanges(text, {TextExcludeRange{0, 12}})), std::vector<std::string>{"17-28 https://example.org"});
    EXPECT_TRUE(buildTextLinkRanges(text, {TextExcludeRange{20, 21}, TextExcludeRange{0, 12}}).empty());
}

TextMessageMention mention(int start, int length)
{
    TextMessageMention m;
    m.userId = QStringLiteral("u");
    m.startIndex = start;
    m.length = length;
    return m;
}

TEST(TextMentions, RangesThatDoNotFitAreDropped)
{
    // "Hi 👋 Ann": the hand is a surrogate pair at 3-4.
    const QString text = QStringLiteral("Hi \U0001F44B Ann");
    ASSERT_EQ(text.size(), 9);
    const struct {
        std::vector<TextMessageMention> mentions;
        std::vector<std::pair<int, int>> kept;
    } cases[] = {
        {{mention(6, 3)}, {{6, 9}}},
        {{mention(6, 4)}, {}},       // past the end
        {{mention(-1, 3)}, {}},      // negative start
        {{mention(6, 0)}, {}},       // empty
        {{mention(4, 2)}, {}},       // starts inside the pair
        {{mention(0, 4)}, {}},       // ends inside the pair
        {{mention(3, 2)}, {{3, 5}}}, // the pair whole
        {{mention(6, 3), mention(0, 2)}, {{0, 2}, {6, 9}}},
        {{mention(0, 5), mention(3, 6)}, {{0, 5}}}, // overlapping: the first by start stays
        {{mention(3, 6), mention(0, 5)}, {{0, 5}}},
        {{mention(2147483647, 2147483647)}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<int, int>> kept;
        for (const _SpanRange &range : _buildMentionRanges(text, c.mentions))
            kept.emplace_back(range.start, range.end);
        EXPECT_EQ(kept, c.kept) << c.mentions.front().startIndex << "+" << c.mentions.front().length;
    }
}

TEST(TextSpans, MentionsAndLinksAreSortedAndALinkInAMentionIsNoLink)
{
    const QString text = QStringLiteral("@ann.example.com look at example.org");
    const auto spans = _buildTextSpans(text, {mention(0, 16)});
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0], (_SpanRange{0, 16, _SpanType::mention, {}}));
    EXPECT_EQ(spans[1], (_SpanRange{25, 36, _SpanType::link, QStringLiteral("https://example.org")}));
    EXPECT_TRUE(_buildTextSpans(QString(), {mention(0, 1)}).empty());
}

// A long text is cut where its reading allows: at a line break (left out, sought up to twice a
// piece's length), after a space, else between two user-perceived characters; never inside a
// mention or a link; the pieces hold the whole text in order.
TEST(TextPieces, PiecesEndAtLineBreaksSpacesOrCharactersAndNeverInsideASpan)
{
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString link = QStringLiteral("https://example.com/") + QString(300, u'a');
    const struct {
        const char *name;
        QString text;
        std::vector<_SpanRange> spans;
        // What every piece but the last ends with, and what the next begins with.
        QChar endsBefore;
    } cases[] = {
        {"lines", QString(QStringLiteral("a line of words\n")).repeated(300), {}, u'\n'},
        {"paragraphs up to twice a piece", (QString(QStringLiteral("word ")).repeated(140) + QLatin1Char('\n')).repeated(10), {}, u'\n'},
        {"one paragraph", QString(QStringLiteral("word ")).repeated(1000), {}, u' '},
        {"joined emoji and nothing else", family.repeated(900), {}, QChar()},
        {"links", (QStringLiteral("see ") + link + QLatin1Char(' ')).repeated(20), {}, QChar()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<_SpanRange> spans = c.spans;
        if (QString(c.name) == QLatin1String("links")) {
            for (qsizetype at = c.text.indexOf(link); at >= 0; at = c.text.indexOf(link, at + 1))
                spans.push_back(_SpanRange{int(at), int(at + link.size()), _SpanType::link, link});
        }
        const std::vector<TextPiece> pieces = cutIntoPieces(c.text, spans, 400);
        ASSERT_GT(pieces.size(), 3u);
        EXPECT_EQ(pieces.front().start, 0);
        EXPECT_EQ(pieces.back().end, c.text.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const TextPiece &piece = pieces[i];
            EXPECT_LE(piece.end - piece.start, 800) << i;
            for (const _SpanRange &span : spans)
                EXPECT_FALSE(span.start < piece.end && piece.end < span.end) << "piece " << i << " ends inside a span";
            if (i + 1 == pieces.size())
                continue;
            const int next = pieces[i + 1].start;
            // Nothing is lost between two pieces but the line break they meet at.
            EXPECT_EQ(next - piece.end, c.endsBefore == u'\n' ? 1 : 0) << i;
            if (c.endsBefore == u'\n')
                EXPECT_EQ(c.text.at(piece.end), u'\n') << i;
            else if (c.endsBefore == u' ')
                EXPECT_EQ(c.text.at(piece.end - 1), u' ') << i;
            else if (QString(c.name).startsWith(QLatin1String("joined")))
                EXPECT_EQ(piece.end % family.size(), 0) << "a joined emoji split at " << piece.end;
        }
    }
    // A text no longer than a piece and a half is one piece.
    EXPECT_EQ(cutIntoPieces(QString(600, u'x'), {}, 400), (std::vector<TextPiece>{{0, 600}}));
}

} // namespace
} // namespace tolvic
