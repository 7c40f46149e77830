#include "ui/composer/mention_highlighter.h"

#include "ui/components/emoji_text.h"

#include <QStringView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <set>

namespace tolvic {

MentionHighlighter::MentionHighlighter(QTextDocument *document)
    : QObject(document)
    , m_document(document)
{
    // Announced before the document lays the changed paragraphs out again (a document announces
    // its changes once it has a layout).
    document->documentLayout();
    connect(document, &QTextDocument::contentsChange, this, &MentionHighlighter::contentsChanged);
}

void MentionHighlighter::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    std::vector<int> positions;
    for (const MentionEntry &mention : m_mentions)
        positions.push_back(mention.start);
    redraw(positions);
}

void MentionHighlighter::setMentions(std::vector<MentionEntry> mentions)
{
    // Only the paragraphs of mentions that came or went (by range and text) can draw differently.
    const auto before = [](const MentionEntry &a, const MentionEntry &b) {
        return std::tie(a.start, a.end, a.text) < std::tie(b.start, b.end, b.text);
    };
    std::vector<MentionEntry> old = m_mentions;
    std::vector<MentionEntry> next = mentions;
    std::sort(old.begin(), old.end(), before);
    std::sort(next.begin(), next.end(), before);
    std::vector<MentionEntry> changed;
    std::set_symmetric_difference(old.begin(), old.end(), next.begin(), next.end(), std::back_inserter(changed), before);
    m_mentions = std::move(mentions);
    std::vector<int> positions;
    for (const MentionEntry &mention : changed)
        positions.push_back(mention.start);
    redraw(positions);
}

void MentionHighlighter::contentsChanged(int position, int removed, int added)
{
    if (!m_document)
        return;
    // Mentions after the edit move with the text; one the edit touched is drawn only while its
    // text is still there. The range announced may be wider than the edit (a whole paragraph):
    // a mention inside it stays where its text still is, else moves along where it is found.
    const int delta = added - removed;
    if (delta != 0) {
        const auto holds = [this](int start, const QString &text) {
            for (int i = 0; i < text.size(); ++i) {
                if (m_document->characterAt(start + i) != text.at(i))
                    return false;
            }
            return start >= 0;
        };
        for (MentionEntry &mention : m_mentions) {
            const bool after = mention.start >= position + removed;
            if (after || (mention.end > position && !holds(mention.start, mention.text) && holds(mention.start + delta, mention.text))) {
                mention.start += delta;
                mention.end += delta;
            }
        }
        std::sort(m_mentions.begin(), m_mentions.end(), [](const MentionEntry &a, const MentionEntry &b) { return a.start < b.start; });
    }
    // The edited paragraphs are laid out right after this: their formats only need setting.
    QTextBlock block = m_document->findBlock(position);
    const QTextBlock last = m_document->findBlock(position + added);
    while (block.isValid()) {
        applyFormats(block);
        if (block == last)
            break;
        block = block.next();
    }
}

bool MentionHighlighter::applyFormats(const QTextBlock &block) const
{
    QTextLayout *layout = block.layout();
    if (!layout)
        return false;
    const QList<QTextLayout::FormatRange> current = layout->formats();
    const QString text = block.text();
    // Without the colour emoji font the emoji are left to the fonts that have them.
    const std::optional<QTextCharFormat> emojiFormat = emoji_text::emojiFormat();
    const std::vector<emoji_text::Range> emoji = emojiFormat ? emoji_text::emojiRanges(text) : std::vector<emoji_text::Range>();
    if (m_mentions.empty() && emoji.empty() && current.isEmpty())
        return false;
    // The input method's formats of the text being composed stay; the mentions' ranges move past it.
    const int preeditStart = layout->preeditAreaPosition();
    const int preeditLength = int(layout->preeditAreaText().size());
    QList<QTextLayout::FormatRange> ranges;
    if (preeditLength > 0) {
        for (const QTextLayout::FormatRange &range : current) {
            if (range.start >= preeditStart && range.start + range.length <= preeditStart + preeditLength)
                ranges.append(range);
        }
    }
    const int base = block.position();
    const int blockEnd = base + int(text.size());
    QTextCharFormat format;
    format.setFontWeight(600);
    format.setForeground(m_color);
    // The first mention that ends inside or after this paragraph.
    auto it = std::lower_bound(m_mentions.begin(), m_mentions.end(), base,
                               [](const MentionEntry &mention, int position) { return mention.end <= position; });
    int drawnTo = base;
    for (; it != m_mentions.end() && it->start < blockEnd; ++it) {
        if (it->start < drawnTo || it->end > blockEnd || QStringView(text).mid(it->start - base, it->end - it->start) != it->text)
            continue;
        QTextLayout::FormatRange range{it->start - base, it->end - it->start, format};
        if (preeditLength > 0) {
            if (range.start >= preeditStart)
                range.start += preeditLength;
            else if (range.start + range.length >= preeditStart)
                range.length += preeditLength;
        }
        ranges.append(range);
        drawnTo = it->end;
    }
    // Each emoji in the colour emoji font alone: a joined sequence is one glyph.
    for (const emoji_text::Range &e : emoji) {
        QTextLayout::FormatRange range{e.start, e.end - e.start, *emojiFormat};
        if (preeditLength > 0 && range.start >= preeditStart)
            range.start += preeditLength;
        ranges.append(range);
    }
    if (ranges == current)
        return false;
    layout->setFormats(ranges);
    return true;
}

void MentionHighlighter::redraw(const std::vector<int> &positions)
{
    if (!m_document)
        return;
    std::set<int> blocks;
    const int length = m_document->characterCount();
    for (int position : positions)
        blocks.insert(m_document->findBlock(std::clamp(position, 0, std::max(0, length - 1))).blockNumber());
    for (int number : blocks) {
        const QTextBlock block = m_document->findBlockByNumber(number);
        if (block.isValid() && applyFormats(block))
            m_document->markContentsDirty(block.position(), block.length());
    }
}

} // namespace tolvic
