#pragma once

#include "ui/composer/mention_text.h"

#include <QColor>
#include <QObject>
#include <QPointer>

#include <vector>

class QTextBlock;
class QTextDocument;

namespace tolvic {

// Draws the composer's tracked mentions in the mention style (semi-bold, `color`), and its emoji
// in the colour emoji font (a joined sequence as one glyph), without touching the text itself: the formats live in the paragraphs' layouts,
// not in the document, so the text stays plain and its undo history untouched.
//
// A paragraph is laid out again whenever its text changes; the formats of the paragraphs an edit
// touches are set just before that (the document announces the edit first), with the mentions
// moved along by the edit, so that a keystroke costs one layout of its paragraph and no more.
// Only where the mentions drawn differ from those given (one was added or dropped) is a paragraph
// laid out once more. A mention is drawn only while the text at its range is its own.
class MentionHighlighter : public QObject {
    Q_OBJECT

public:
    explicit MentionHighlighter(QTextDocument *document);

    void setColor(const QColor &color);
    // The mentions in document positions, sorted by start.
    void setMentions(std::vector<MentionEntry> mentions);
    const std::vector<MentionEntry> &mentions() const { return m_mentions; }

private:
    void contentsChanged(int position, int removed, int added);
    // Sets the paragraph's formats from the mentions; answers whether they changed.
    bool applyFormats(const QTextBlock &block) const;
    // Sets the formats of the paragraphs holding these positions and lays out those that changed.
    void redraw(const std::vector<int> &positions);

    QPointer<QTextDocument> m_document;
    std::vector<MentionEntry> m_mentions;
    QColor m_color = Qt::darkBlue;
};

} // namespace tolvic
