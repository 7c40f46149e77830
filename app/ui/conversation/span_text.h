#pragma once

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tolvic {

// Text drawn with styled ranges and no markup at all: the text is laid out as it is (QTextLayout)
// and the ranges given by `spans` ({start, end, kind}, UTF-16 positions, kind "mention" or
// "link") get their style from C++. Mentions are semi-bold, links underlined; both in
// `accentColor`. Lines wrap at `maximumWidth`; the implicit size is the laid-out text's. A click
// on a link emits linkActivated with the span's index; the pointer turns into a hand over links.
//
// The text is laid out paragraph by paragraph, a long paragraph in parts of a few hundred
// characters (each part its own QTextLayout). A long text is laid out in steps of a few
// milliseconds between which the window goes on drawing frames (`layingOut` meanwhile): when the
// text or the width changes, what was laid out before stays drawn (with its size) until the new
// layout is complete, and a text shown for the first time draws its parts as they come, its height
// estimated until the whole is laid out.
//
// The text is drawn in tiles of at most kTileSide pixels a side, and only the tiles on screen (and
// those next to them) are drawn at all: however long the text, no texture passes the renderer's
// size limit (where it would be scaled down, blurred) and the memory held follows the view, not
// the text. Which tiles are wanted is checked at each frame the window draws; a tile draws only
// the lines inside it.
class SpanText : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QVariantList spans READ spans WRITE setSpans NOTIFY spansChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY accentColorChanged)
    Q_PROPERTY(qreal maximumWidth READ maximumWidth WRITE setMaximumWidth NOTIFY maximumWidthChanged)
    // The direction every paragraph is laid out in; by default the text's own (that of its first
    // letter with a direction). A piece of a longer text is given the whole text's.
    Q_PROPERTY(Qt::LayoutDirection textDirection READ textDirection WRITE setTextDirection NOTIFY textDirectionChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY laidOut)
    // The parts of the text drawn semi-bold or bolder, in order, as they are laid out to be drawn.
    Q_PROPERTY(QStringList boldTexts READ boldTexts NOTIFY laidOut)
    // A long text is being laid out (in steps); laidOut is emitted when it is done.
    Q_PROPERTY(bool layingOut READ layingOut NOTIFY layingOutChanged)

public:
    explicit SpanText(QQuickItem *parent = nullptr);
    ~SpanText() override;

    QString text() const { return m_text; }
    void setText(const QString &text);
    QVariantList spans() const { return m_spans; }
    void setSpans(const QVariantList &spans);
    QFont font() const { return m_font; }
    void setFont(const QFont &font);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    QColor accentColor() const { return m_accentColor; }
    void setAccentColor(const QColor &color);
    qreal maximumWidth() const { return m_maximumWidth; }
    void setMaximumWidth(qreal width);
    Qt::LayoutDirection textDirection() const { return m_textDirection; }
    void setTextDirection(Qt::LayoutDirection direction);
    int lineCount() const;
    QStringList boldTexts() const;
    bool layingOut() const { return m_layingOut; }

    // Draws the whole text (item coordinates) with the painter, cut to `clip` when given.
    void paint(QPainter *painter, const QRectF &clip = QRectF()) const;
    // The index of the link span at `point` (item coordinates), -1 when there is none.
    Q_INVOKABLE int linkAt(QPointF point) const;

signals:
    void textChanged();
    void spansChanged();
    void fontChanged();
    void colorChanged();
    void accentColorChanged();
    void maximumWidthChanged();
    void textDirectionChanged();
    void laidOut();
    void layingOutChanged();
    void linkActivated(int index);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hoverMoveEvent(QHoverEvent *event) override;
    void hoverLeaveEvent(QHoverEvent *event) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

public:
    static constexpr int kTileSide = 512;

private:
    struct Span {
        int start = 0;
        int end = 0;
        bool link = false;
        int index = 0;
    };

    struct Piece;
    struct Source;
    struct Layout;

    // Lays the text out again: at once when it is short, in steps otherwise. `textChanged`: what
    // was laid out before is another text and is not drawn any more.
    void relayout(bool textChanged = false);
    // The shown text (with the links set apart, where needed) and its styled ranges, ready to be
    // laid out at the current width; the text and its ranges are worked out again only after
    // they changed.
    std::unique_ptr<Layout> prepare();
    static std::unique_ptr<Source> makeSource(const QString &text, const QVariantList &spans, Qt::LayoutDirection direction);
    // Gives the pieces of a layout that is not drawn any more to be let go of a few at a time.
    void retire(std::unique_ptr<Layout> layout);
    // Lays out the next paragraph or part of one.
    void layOutPiece(Layout &layout) const;
    void layoutStep();
    void finishLayout();
    void setLayingOut(bool layingOut);
    // What is drawn: the last complete layout, or the parts of the first one done so far.
    const Layout *drawnLayout() const;
    // The tiles (row and column ranges, inclusive) that cover what shows of the item and a tile
    // around it; empty when nothing shows.
    QRect wantedTiles() const;
    void checkWantedTiles();

    QString m_text;
    QVariantList m_spans;
    QFont m_font;
    QColor m_color = Qt::black;
    QColor m_accentColor = Qt::darkGreen;
    qreal m_maximumWidth = 500;
    Qt::LayoutDirection m_textDirection = Qt::LayoutDirectionAuto;
    std::unique_ptr<Source> m_source;
    std::unique_ptr<Layout> m_laid;
    std::unique_ptr<Layout> m_building;
    // Laid-out pieces no longer drawn, let go of between the event loop's other work: a megabyte
    // of them takes longer than a frame to free.
    std::vector<std::unique_ptr<QTextLayout>> m_retired;
    bool m_layingOut = false;
    QTimer m_stepTimer;
    int m_pressedLink = -1;
    // Counts the changes of what is drawn: a tile drawn before the last one is drawn again.
    quint64 m_drawing = 0;
    QRect m_wantedTiles;
    QMetaObject::Connection m_frameWatch;
};

} // namespace tolvic
