#include "ui/conversation/span_text.h"

#include "ui/components/display_text.h"
#include "ui/components/emoji_text.h"

#include "ui/components/visible_area.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace tolvic {

namespace {

constexpr char16_t kLeftToRightIsolate = 0x2066;
constexpr char16_t kLeftToRightIsolateEnd = 0x2069;

// Texts up to this long are laid out at once, as they are given.
constexpr qsizetype kLaidOutAtOnce = 4000;
// A paragraph longer than twice this is laid out in parts of about this many characters (an emoji
// costs Qt 6.4 far more than a letter: it decodes the colour font's picture of it each time).
constexpr int kPartLength = 400;
// A step of the layout of a long text ends once it took this long (after the part under way).
constexpr qint64 kStepNanoseconds = 4'000'000;

// The tiles drawn, by row and column, and what they were drawn from.
class TilesNode : public QSGNode {
public:
    std::map<std::pair<int, int>, QSGImageNode *> tiles;
    quint64 drawing = 0;
    qreal devicePixelRatio = 0;
    QSizeF size;

    void clear()
    {
        for (auto &[key, tile] : tiles) {
            removeChildNode(tile);
            delete tile;
        }
        tiles.clear();
    }
};

} // namespace

// A paragraph, or a part of a long one, laid out on its own: its kept lines (a part's layout may
// hold one more line, the start of the next part, which is not drawn).
struct SpanText::Piece {
    int start = 0; // in the shown text
    qreal y = 0;
    qreal height = 0;
    int lines = 0;
    std::unique_ptr<QTextLayout> layout;
};

// The text as it is laid out, with its styled ranges.
struct SpanText::Source {
    QString shown;
    std::vector<Span> ranges; // in the shown text, sorted, without overlaps
    bool rightToLeft = false;
};

struct SpanText::Layout {
    QString shown;
    std::vector<Span> ranges;
    std::optional<QTextCharFormat> emojiFormat;
    bool rightToLeft = false;
    qreal lineWidth = 1;
    // Where laying out goes on, and the end of the paragraph it is in (-1: a paragraph starts there).
    int next = 0;
    int paragraphEnd = -1;
    bool inParts = false;
    bool done = false;
    std::vector<Piece> pieces;
    qreal height = 0;
    qreal width = 0;
    int lines = 0;
    // The height told for a text shown for the first time while it is still being laid out.
    qreal estimatedHeight = 0;
};

SpanText::SpanText(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptHoverEvents(true);
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setInterval(0);
    connect(&m_stepTimer, &QTimer::timeout, this, &SpanText::layoutStep);
    relayout(true);
}

SpanText::~SpanText() = default;

void SpanText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_source.reset();
    emit textChanged();
    relayout(true);
}

void SpanText::setSpans(const QVariantList &spans)
{
    if (spans == m_spans)
        return;
    m_spans = spans;
    m_source.reset();
    emit spansChanged();
    relayout();
}

void SpanText::setFont(const QFont &font)
{
    if (font == m_font)
        return;
    m_font = font;
    emit fontChanged();
    relayout();
}

void SpanText::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    relayout();
}

void SpanText::setAccentColor(const QColor &color)
{
    if (color == m_accentColor)
        return;
    m_accentColor = color;
    emit accentColorChanged();
    relayout();
}

void SpanText::setMaximumWidth(qreal width)
{
    if (qFuzzyCompare(width, m_maximumWidth))
        return;
    m_maximumWidth = width;
    emit maximumWidthChanged();
    relayout();
}

void SpanText::setTextDirection(Qt::LayoutDirection direction)
{
    if (direction == m_textDirection)
        return;
    m_textDirection = direction;
    m_source.reset();
    emit textDirectionChanged();
    relayout();
}

int SpanText::lineCount() const
{
    const Layout *layout = drawnLayout();
    return layout ? layout->lines : 0;
}

QStringList SpanText::boldTexts() const
{
    const Layout *layout = drawnLayout();
    if (!layout)
        return {};
    if (m_font.weight() >= QFont::DemiBold)
        return layout->shown.isEmpty() ? QStringList() : QStringList{layout->shown};
    QStringList out;
    for (const Span &span : layout->ranges) {
        if (!span.link)
            out.append(layout->shown.mid(span.start, span.end - span.start));
    }
    return out;
}

const SpanText::Layout *SpanText::drawnLayout() const
{
    return m_laid ? m_laid.get() : m_building.get();
}

void SpanText::setLayingOut(bool layingOut)
{
    if (layingOut == m_layingOut)
        return;
    m_layingOut = layingOut;
    emit layingOutChanged();
}

void SpanText::retire(std::unique_ptr<Layout> layout)
{
    // A few pieces go at once.
    if (!layout || layout->pieces.size() <= 32)
        return;
    for (Piece &piece : layout->pieces)
        m_retired.push_back(std::move(piece.layout));
    if (!m_retired.empty())
        m_stepTimer.start();
}

void SpanText::relayout(bool textChanged)
{
    retire(std::move(m_building));
    if (textChanged) {
        retire(std::move(m_laid));
        ++m_drawing;
        update();
    }
    if (m_text.size() > kLaidOutAtOnce) {
        // Prepared and laid out from the event loop: the setters of a new item run one after
        // another, and only what they leave is laid out.
        setLayingOut(true);
        m_stepTimer.start();
        return;
    }
    m_building = prepare();
    while (!m_building->done)
        layOutPiece(*m_building);
    finishLayout();
}

std::unique_ptr<SpanText::Source> SpanText::makeSource(const QString &text, const QVariantList &spans, Qt::LayoutDirection direction)
{
    const auto rightToLeft = [direction](const QString &shown) {
        return direction == Qt::LayoutDirectionAuto ? shown.isRightToLeft() : direction == Qt::RightToLeft;
    };
    auto made = std::make_unique<Source>();
    // Line breaks of the text become the layout's own.
    QString source = text;
    for (QChar &c : source) {
        if (c == u'\n' || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;
        else if (c == u'\r' || c == u'\t')
            c = u' ';
    }
    const int length = int(source.size());
    std::vector<Span> &ranges = made->ranges;
    int index = 0;
    for (const QVariant &value : spans) {
        const QVariantMap map = value.toMap();
        const int start = map.value(QStringLiteral("start")).toInt();
        const int end = map.value(QStringLiteral("end")).toInt();
        const bool link = map.value(QStringLiteral("kind")).toString() == QLatin1String("link");
        // Ranges come from our own span builder; anything outside the text is left unstyled.
        if (start >= 0 && end > start && end <= length)
            ranges.push_back(Span{start, end, link, index});
        ++index;
    }
    // Overlapping ranges are not drawn twice: the first by start stays.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size();) {
        if (ranges[i].start < ranges[i - 1].end)
            ranges.erase(ranges.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }

    // Where the text holds bidirectional controls or right-to-left letters, each link is laid out
    // in a left-to-right isolate with its own controls and direction marks shown, so that nothing
    // around or inside it turns it into another address as it is drawn ("abc.exe" read as
    // "exe.cba"). The controls shown in a link still act after it, as the writer placed them: an
    // override opened before the link and closed inside it ends there, not at the end of the
    // paragraph.
    const bool isolateLinks = display_text::needsIsolating(source);
    QString &shown = made->shown;
    if (!isolateLinks || std::none_of(ranges.begin(), ranges.end(), [](const Span &range) { return range.link; })) {
        // No link to set apart: the text is laid out as it is.
        shown = source;
        made->rightToLeft = rightToLeft(shown);
        return made;
    }
    shown.reserve(source.size() + 2 * qsizetype(ranges.size()));
    std::vector<int> position(std::size_t(length) + 1);
    std::vector<int> linkEnd(ranges.size(), -1);
    QString controlsInLink;
    auto span = ranges.begin();
    for (int i = 0; i <= length; ++i) {
        if (isolateLinks && span != ranges.end() && span->link && i == span->end) {
            linkEnd[std::size_t(span - ranges.begin())] = int(shown.size());
            shown.append(QChar(kLeftToRightIsolateEnd));
            shown.append(controlsInLink);
            controlsInLink.clear();
            ++span;
        }
        while (span != ranges.end() && i >= span->end)
            ++span;
        if (isolateLinks && span != ranges.end() && span->link && i == span->start)
            shown.append(QChar(kLeftToRightIsolate));
        position[std::size_t(i)] = int(shown.size());
        if (i == length)
            break;
        const QChar c = source.at(i);
        const bool inLink = span != ranges.end() && span->link && i >= span->start;
        if (isolateLinks && inLink && display_text::isBidiControl(c.unicode())) {
            shown.append(QChar(0xfffd));
            controlsInLink.append(c);
        } else if (isolateLinks && inLink && display_text::isDirectionMark(c.unicode())) {
            // Shown too: as the invisible letter it is, a mark reorders the digits and signs
            // beside it ("/amount/<RLM>100_200" read as "/amount/200_100").
            shown.append(QChar(0xfffd));
        } else {
            shown.append(c);
        }
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        Span &range = ranges[k];
        range.start = position[std::size_t(range.start)];
        range.end = linkEnd[k] >= 0 ? linkEnd[k] : position[std::size_t(range.end)];
    }

    // The whole text's direction is each paragraph's, as when it was laid out in one piece.
    made->rightToLeft = rightToLeft(shown);
    return made;
}

std::unique_ptr<SpanText::Layout> SpanText::prepare()
{
    if (!m_source)
        m_source = makeSource(m_text, m_spans, m_textDirection);
    auto layout = std::make_unique<Layout>();
    layout->shown = m_source->shown;
    layout->ranges = m_source->ranges;
    layout->rightToLeft = m_source->rightToLeft;
    layout->emojiFormat = emoji_text::emojiFormat();
    layout->lineWidth = std::max<qreal>(1.0, m_maximumWidth);
    // One line for each paragraph and for each line's width of characters of average width.
    const QFontMetricsF metrics(m_font);
    const qreal perLine = std::max<qreal>(1.0, std::floor(layout->lineWidth / std::max<qreal>(1.0, metrics.averageCharWidth())));
    const qsizetype paragraphs = layout->shown.count(QChar(QChar::LineSeparator)) + 1;
    layout->estimatedHeight = (qreal(paragraphs) + std::ceil(qreal(layout->shown.size()) / perLine)) * metrics.lineSpacing();
    return layout;
}

void SpanText::layOutPiece(Layout &layout) const
{
    const QString &shown = layout.shown;
    const int length = int(shown.size());
    if (layout.paragraphEnd < 0) {
        if (layout.next > length) {
            layout.done = true;
            return;
        }
        const qsizetype end = shown.indexOf(QChar(QChar::LineSeparator), layout.next);
        layout.paragraphEnd = end < 0 ? length : int(end);
        // A long paragraph is laid out in parts, each in the paragraph's direction: a part starts
        // where a line of the paragraph starts, and lines are reordered one by one, so right-to-left
        // letters and direction marks give the same lines as the whole paragraph's. Embeddings,
        // overrides and isolates (the links set apart among them) reach over their whole run, which
        // may cross a part's edge: a paragraph holding one is laid out as one piece.
        const QStringView paragraph = QStringView(shown).mid(layout.next, layout.paragraphEnd - layout.next);
        layout.inParts = paragraph.size() > 2 * kPartLength && std::none_of(paragraph.begin(), paragraph.end(), [](QChar c) {
                             return display_text::isBidiControl(c.unicode());
                         });
    }
    const int start = layout.next;
    int end = layout.inParts ? std::min(layout.paragraphEnd, start + kPartLength) : layout.paragraphEnd;
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (!shown.isEmpty())
        option.setTextDirection(layout.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    for (;;) {
        const QStringView text = QStringView(shown).mid(start, end - start);
        QList<QTextLayout::FormatRange> formats;
        auto span = std::lower_bound(layout.ranges.begin(), layout.ranges.end(), start,
                                     [](const Span &range, int position) { return range.end <= position; });
        for (; span != layout.ranges.end() && span->start < end; ++span) {
            QTextLayout::FormatRange range;
            range.start = std::max(span->start, start) - start;
            range.length = std::min(span->end, end) - start - range.start;
            range.format.setForeground(m_accentColor);
            if (span->link)
                range.format.setFontUnderline(true);
            else
                range.format.setFontWeight(QFont::DemiBold);
            formats.append(range);
        }
        // Each run of emoji in the colour emoji font alone, so that a joined sequence is one glyph
        // (the ranges of the spans and of the emoji are merged where they overlap). Without that
        // font the emoji are left to the fonts that have them.
        if (layout.emojiFormat) {
            int runStart = -1;
            int runEnd = -1;
            const auto flush = [&] {
                if (runStart >= 0)
                    formats.append(QTextLayout::FormatRange{runStart, runEnd - runStart, *layout.emojiFormat});
            };
            for (const emoji_text::Range &emoji : emoji_text::emojiRanges(text)) {
                if (emoji.start != runEnd) {
                    flush();
                    runStart = emoji.start;
                }
                runEnd = emoji.end;
            }
            flush();
        }
        auto piece = std::make_unique<QTextLayout>(text.toString(), m_font);
        piece->setTextOption(option);
        piece->setFormats(formats);
        piece->setCacheEnabled(true);
        qreal height = 0;
        qreal width = 0;
        int lines = 0;
        piece->beginLayout();
        for (QTextLine line = piece->createLine(); line.isValid(); line = piece->createLine()) {
            line.setLineWidth(layout.lineWidth);
            line.setPosition(QPointF(0, height));
            height += line.height();
            ++lines;
        }
        piece->endLayout();
        int next = layout.paragraphEnd + 1;
        if (end < layout.paragraphEnd) {
            if (lines < 2) {
                // Not even one whole line yet: a longer part.
                end = std::min(layout.paragraphEnd, start + 2 * (end - start));
                continue;
            }
            // The last line may go on past the part: it starts the next part instead.
            --lines;
            const QTextLine last = piece->lineAt(lines);
            height = last.y();
            next = start + last.textStart();
        }
        for (int i = 0; i < lines; ++i)
            width = std::max(width, piece->lineAt(i).naturalTextWidth());
        layout.pieces.push_back(Piece{start, layout.height, height, lines, std::move(piece)});
        layout.height += height;
        layout.width = std::max(layout.width, width);
        layout.lines += lines;
        layout.next = next;
        if (next > layout.paragraphEnd)
            layout.paragraphEnd = -1;
        if (layout.next > length)
            layout.done = true;
        return;
    }
}

void SpanText::layoutStep()
{
    QElapsedTimer clock;
    clock.start();
    // Pieces no longer drawn go first, for a part of the step.
    while (!m_retired.empty() && clock.nsecsElapsed() < kStepNanoseconds / 4)
        m_retired.pop_back();
    if (m_layingOut) {
        if (!m_building)
            m_building = prepare();
        const qreal before = m_building->height;
        // (Preparing a megabyte of text takes a step of its own.)
        while (!m_building->done && clock.nsecsElapsed() < kStepNanoseconds)
            layOutPiece(*m_building);
        if (m_building->done) {
            finishLayout();
        } else if (!m_laid) {
            // Shown for the first time: the parts laid out so far are drawn, at the estimated height.
            setImplicitSize(std::ceil(m_building->width), std::ceil(std::max(m_building->height, m_building->estimatedHeight)));
            const QRectF wanted(0, m_wantedTiles.top() * kTileSide, width(), m_wantedTiles.height() * kTileSide);
            if (m_wantedTiles.isEmpty() || wanted.intersects(QRectF(0, before, width(), m_building->height - before))) {
                ++m_drawing;
                update();
            }
        }
    }
    if (m_layingOut || !m_retired.empty())
        m_stepTimer.start();
}

void SpanText::finishLayout()
{
    retire(std::move(m_laid));
    m_laid = std::move(m_building);
    setImplicitSize(std::ceil(m_laid->width), std::ceil(m_laid->height));
    ++m_drawing;
    setLayingOut(false);
    emit laidOut();
    update();
}

void SpanText::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    update();
}

void SpanText::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        QObject::disconnect(m_frameWatch);
        if (value.window)
            m_frameWatch = connect(value.window, &QQuickWindow::afterAnimating, this, &SpanText::checkWantedTiles);
    }
}

QRect SpanText::wantedTiles() const
{
    const QRectF shown = visibleArea(this);
    if (shown.isEmpty() || width() <= 0 || height() <= 0)
        return {};
    const QRectF area = mapRectFromScene(shown).adjusted(-kTileSide, -kTileSide, kTileSide, kTileSide);
    const int lastColumn = int(std::ceil(width() / kTileSide)) - 1;
    const int lastRow = int(std::ceil(height() / kTileSide)) - 1;
    const int left = std::clamp(int(std::floor(area.left() / kTileSide)), 0, lastColumn);
    const int right = std::clamp(int(std::floor(area.right() / kTileSide)), 0, lastColumn);
    const int top = std::clamp(int(std::floor(area.top() / kTileSide)), 0, lastRow);
    const int bottom = std::clamp(int(std::floor(area.bottom() / kTileSide)), 0, lastRow);
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void SpanText::checkWantedTiles()
{
    // The list scrolled, or the view moved: other tiles show.
    if (wantedTiles() != m_wantedTiles)
        update();
}

QSGNode *SpanText::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<TilesNode *>(old);
    QQuickWindow *view = window();
    if (!drawnLayout() || !view || width() <= 0 || height() <= 0) {
        delete node;
        m_wantedTiles = QRect();
        return nullptr;
    }
    if (!node)
        node = new TilesNode;
    const qreal ratio = view->effectiveDevicePixelRatio();
    if (node->drawing != m_drawing || node->devicePixelRatio != ratio || node->size != size()) {
        node->clear();
        node->drawing = m_drawing;
        node->devicePixelRatio = ratio;
        node->size = size();
    }
    m_wantedTiles = wantedTiles();
    for (auto it = node->tiles.begin(); it != node->tiles.end();) {
        if (m_wantedTiles.contains(QPoint(it->first.second, it->first.first))) {
            ++it;
            continue;
        }
        node->removeChildNode(it->second);
        delete it->second;
        it = node->tiles.erase(it);
    }
    if (m_wantedTiles.isEmpty())
        return node;
    for (int row = m_wantedTiles.top(); row <= m_wantedTiles.bottom(); ++row) {
        for (int column = m_wantedTiles.left(); column <= m_wantedTiles.right(); ++column) {
            if (node->tiles.count({row, column}))
                continue;
            const QRectF tile = QRectF(column * kTileSide, row * kTileSide, kTileSide, kTileSide) & QRectF(0, 0, width(), height());
            QImage image(QSize(int(std::ceil(tile.width() * ratio)), int(std::ceil(tile.height() * ratio))),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                painter.translate(-tile.topLeft());
                paint(&painter, tile);
            }
            QSGTexture *texture = view->createTextureFromImage(image);
            if (!texture)
                continue;
            QSGImageNode *imageNode = view->createImageNode();
            imageNode->setTexture(texture);
            imageNode->setOwnsTexture(true);
            imageNode->setFiltering(QSGTexture::Linear);
            imageNode->setRect(tile);
            node->appendChildNode(imageNode);
            node->tiles[{row, column}] = imageNode;
        }
    }
    return node;
}

void SpanText::paint(QPainter *painter, const QRectF &clip) const
{
    const Layout *layout = drawnLayout();
    if (!layout)
        return;
    painter->setPen(m_color);
    painter->setFont(m_font);
    const qreal top = clip.isNull() ? -std::numeric_limits<qreal>::infinity() : clip.top();
    const qreal bottom = clip.isNull() ? std::numeric_limits<qreal>::infinity() : clip.bottom();
    // Only the lines inside the area: the first piece that ends below its top, on to its bottom.
    auto piece =
        std::upper_bound(layout->pieces.begin(), layout->pieces.end(), top, [](qreal y, const Piece &p) { return y < p.y + p.height; });
    for (; piece != layout->pieces.end() && piece->y < bottom; ++piece) {
        const QPointF origin(0, piece->y);
        for (int i = 0; i < piece->lines; ++i) {
            const QTextLine line = piece->layout->lineAt(i);
            if (piece->y + line.y() + line.height() < top)
                continue;
            if (piece->y + line.y() > bottom)
                break;
            line.draw(painter, origin);
        }
    }
}

int SpanText::linkAt(QPointF point) const
{
    const Layout *layout = drawnLayout();
    if (!layout)
        return -1;
    auto piece = std::upper_bound(layout->pieces.begin(), layout->pieces.end(), point.y(),
                                  [](qreal y, const Piece &p) { return y < p.y + p.height; });
    if (piece == layout->pieces.end() || point.y() < piece->y)
        return -1;
    for (int i = 0; i < piece->lines; ++i) {
        const QTextLine line = piece->layout->lineAt(i);
        const qreal y = point.y() - piece->y;
        if (y < line.y() || y >= line.y() + line.height())
            continue;
        if (point.x() < line.x() || point.x() > line.x() + line.naturalTextWidth())
            return -1;
        const int position = piece->start + line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        for (const Span &span : layout->ranges) {
            if (span.link && position >= span.start && position < span.end)
                return span.index;
        }
        return -1;
    }
    return -1;
}

void SpanText::mousePressEvent(QMouseEvent *event)
{
    m_pressedLink = linkAt(event->position());
    if (m_pressedLink < 0) {
        event->ignore();
        return;
    }
    event->accept();
}

void SpanText::mouseReleaseEvent(QMouseEvent *event)
{
    const int link = linkAt(event->position());
    const int pressed = std::exchange(m_pressedLink, -1);
    if (link >= 0 && link == pressed)
        emit linkActivated(link);
    event->accept();
}

void SpanText::hoverMoveEvent(QHoverEvent *event)
{
    if (linkAt(event->position()) >= 0)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void SpanText::hoverLeaveEvent(QHoverEvent *)
{
    unsetCursor();
}

} // namespace tolvic
