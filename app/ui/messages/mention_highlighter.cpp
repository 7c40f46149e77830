#include "ui/messages/mention_highlighter.h"

#include <QTextDocument>

#include <algorithm>

namespace tolvic {

MentionHighlighter::MentionHighlighter(QTextDocument *document)
    : QSyntaxHighlighter(document)
{
}

void MentionHighlighter::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    if (!m_mentions.empty())
        rehighlight();
}

void MentionHighlighter::setMentions(std::vector<MentionEntry> mentions, int from, int to)
{
    // Mentions that came or went (by their range and text) need their paragraphs drawn again;
    // those that only moved with an edit before them keep their place inside their paragraph.
    const auto key = [](const MentionEntry &m) { return std::tuple(m.start, m.end); };
    std::vector<std::tuple<int, int>> before;
    std::vector<std::tuple<int, int>> after;
    for (const MentionEntry &m : m_mentions)
        before.push_back(key(m));
    for (const MentionEntry &m : mentions)
        after.push_back(key(m));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    std::vector<std::tuple<int, int>> changed;
    std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changed));
    m_mentions = std::move(mentions);
    QTextDocument *doc = document();
    if (!doc)
        return;
    const int length = doc->characterCount();
    for (const auto &[start, end] : changed) {
        // A range of the old text may lie past the new end: its paragraph is the last.
        rehighlightRange(std::min(start, length - 1), std::min(end, length - 1));
    }
    if (from <= to)
        rehighlightRange(std::min(from, length - 1), std::min(to, length - 1));
}

void MentionHighlighter::rehighlightRange(int from, int to)
{
    QTextDocument *doc = document();
    if (!doc || from < 0)
        return;
    QTextBlock block = doc->findBlock(from);
    const QTextBlock last = doc->findBlock(std::max(from, to));
    while (block.isValid()) {
        rehighlightBlock(block);
        if (block == last)
            break;
        block = block.next();
    }
}

void MentionHighlighter::highlightBlock(const QString &text)
{
    if (m_mentions.empty())
        return;
    const int base = currentBlock().position();
    const int blockEnd = base + int(text.size());
    QTextCharFormat format;
    format.setFontWeight(600);
    format.setForeground(m_color);
    // The first mention that ends inside or after this paragraph.
    auto it = std::lower_bound(m_mentions.begin(), m_mentions.end(), base,
                               [](const MentionEntry &mention, int position) { return mention.end <= position; });
    int drawnTo = base;
    for (; it != m_mentions.end() && it->start < blockEnd; ++it) {
        if (it->start < drawnTo || it->end > blockEnd)
            continue;
        setFormat(it->start - base, it->end - it->start, format);
        drawnTo = it->end;
    }
}

} // namespace tolvic
