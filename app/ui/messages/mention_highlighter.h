#pragma once

#include "ui/messages/mention_text.h"

#include <QColor>
#include <QSyntaxHighlighter>

#include <vector>

namespace tolvic {

// Draws the composer's tracked mentions in the mention style (semi-bold, `color`) without
// touching the text itself: the formats live in the layout, not in the document, so the text
// stays plain and its undo history untouched.
class MentionHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    explicit MentionHighlighter(QTextDocument *document);

    void setColor(const QColor &color);
    // The mentions in document positions, sorted by start; redraws the paragraphs that hold
    // [from, to) (the part an edit touched) and those of mentions that came or went.
    void setMentions(std::vector<MentionEntry> mentions, int from, int to);
    const std::vector<MentionEntry> &mentions() const { return m_mentions; }

protected:
    void highlightBlock(const QString &text) override;

private:
    void rehighlightRange(int from, int to);

    std::vector<MentionEntry> m_mentions;
    QColor m_color = Qt::darkBlue;
};

} // namespace tolvic
