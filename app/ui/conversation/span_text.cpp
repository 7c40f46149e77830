#include "ui/conversation/span_text.h"

#include "ui/components/display_text.h"
#include "ui/components/emoji_text.h"

#include "ui/components/visible_area.h"

#include <QCursor>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <map>

namespace tolvic {

namespace {

constexpr char16_t kLeftToRightIsolate = 0x2066;
constexpr char16_t kLeftToRightIsolateEnd = 0x2069;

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

SpanText::SpanText(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptHoverEvents(true);
    relayout();
}

SpanText::~SpanText() = default;

void SpanText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    relayout();
}

void SpanText::setSpans(const QVariantList &spans)
{
    if (spans == m_spans)
        return;
    m_spans = spans;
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

int SpanText::lineCount() const
{
    return m_layout ? m_layout->lineCount() : 0;
}

QStringList SpanText::boldTexts() const
{
    if (!m_layout)
        return {};
    const QString laidOut = m_layout->text();
    if (m_font.weight() >= QFont::DemiBold)
        return laidOut.isEmpty() ? QStringList() : QStringList{laidOut};
    QStringList out;
    for (const QTextLayout::FormatRange &range : m_layout->formats()) {
        if (range.format.hasProperty(QTextFormat::FontWeight) && range.format.fontWeight() >= QFont::DemiBold)
            out.append(laidOut.mid(range.start, range.length));
    }
    return out;
}

void SpanText::relayout()
{
    // Line breaks of the text become the layout's own.
    QString source = m_text;
    for (QChar &c : source) {
        if (c == u'\n' || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;
        else if (c == u'\r' || c == u'\t')
            c = u' ';
    }
    const int length = int(source.size());
    m_ranges.clear();
    int index = 0;
    for (const QVariant &value : m_spans) {
        const QVariantMap map = value.toMap();
        const int start = map.value(QStringLiteral("start")).toInt();
        const int end = map.value(QStringLiteral("end")).toInt();
        const bool link = map.value(QStringLiteral("kind")).toString() == QLatin1String("link");
        // Ranges come from our own span builder; anything outside the text is left unstyled.
        if (start >= 0 && end > start && end <= length)
            m_ranges.push_back(Span{start, end, link, index});
        ++index;
    }
    // Overlapping ranges are not drawn twice: the first by start stays.
    std::stable_sort(m_ranges.begin(), m_ranges.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    for (std::size_t i = 1; i < m_ranges.size();) {
        if (m_ranges[i].start < m_ranges[i - 1].end)
            m_ranges.erase(m_ranges.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }

    // Where the text holds bidirectional controls or right-to-left letters, each link is laid out
    // in a left-to-right isolate with its own controls shown, so that nothing around or inside it
    // turns it into another address as it is drawn ("abc.exe" read as "exe.cba"). The controls
    // shown in a link still act after it, as the writer placed them: an override opened before
    // the link and closed inside it ends there, not at the end of the paragraph.
    const bool isolateLinks = display_text::needsIsolating(source);
    QString shown;
    shown.reserve(source.size() + 2 * qsizetype(m_ranges.size()));
    std::vector<int> position(std::size_t(length) + 1);
    std::vector<int> linkEnd(m_ranges.size(), -1);
    QString controlsInLink;
    auto span = m_ranges.begin();
    for (int i = 0; i <= length; ++i) {
        if (isolateLinks && span != m_ranges.end() && span->link && i == span->end) {
            linkEnd[std::size_t(span - m_ranges.begin())] = int(shown.size());
            shown.append(QChar(kLeftToRightIsolateEnd));
            shown.append(controlsInLink);
            controlsInLink.clear();
            ++span;
        }
        while (span != m_ranges.end() && i >= span->end)
            ++span;
        if (isolateLinks && span != m_ranges.end() && span->link && i == span->start)
            shown.append(QChar(kLeftToRightIsolate));
        position[std::size_t(i)] = int(shown.size());
        if (i == length)
            break;
        const QChar c = source.at(i);
        const bool inLink = span != m_ranges.end() && span->link && i >= span->start;
        if (isolateLinks && inLink && display_text::isBidiControl(c.unicode())) {
            shown.append(QChar(0xfffd));
            controlsInLink.append(c);
        } else {
            shown.append(c);
        }
    }
    for (std::size_t k = 0; k < m_ranges.size(); ++k) {
        Span &range = m_ranges[k];
        range.start = position[std::size_t(range.start)];
        range.end = linkEnd[k] >= 0 ? linkEnd[k] : position[std::size_t(range.end)];
    }

    QList<QTextLayout::FormatRange> formats;
    for (const Span &span : m_ranges) {
        QTextLayout::FormatRange range;
        range.start = span.start;
        range.length = span.end - span.start;
        range.format.setForeground(m_accentColor);
        if (span.link)
            range.format.setFontUnderline(true);
        else
            range.format.setFontWeight(QFont::DemiBold);
        formats.append(range);
    }
    // Each emoji in the colour emoji font alone, so that a joined sequence is one glyph (the
    // ranges of the spans and of the emoji are merged where they overlap).
    for (const emoji_text::Range &emoji : emoji_text::emojiRanges(shown))
        formats.append(QTextLayout::FormatRange{emoji.start, emoji.end - emoji.start, emoji_text::emojiFormat()});

    m_layout = std::make_unique<QTextLayout>(shown, m_font);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout->setTextOption(option);
    m_layout->setFormats(formats);
    m_layout->setCacheEnabled(true);
    const qreal lineWidth = std::max<qreal>(1.0, m_maximumWidth);
    qreal height = 0;
    qreal width = 0;
    m_layout->beginLayout();
    for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, height));
        height += line.height();
        width = std::max(width, line.naturalTextWidth());
    }
    m_layout->endLayout();
    setImplicitSize(std::ceil(width), std::ceil(height));
    ++m_drawing;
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
    if (!m_layout || !view || width() <= 0 || height() <= 0) {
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
    if (!m_layout)
        return;
    painter->setPen(m_color);
    painter->setFont(m_font);
    m_layout->draw(painter, QPointF(0, 0), {}, clip);
}

int SpanText::linkAt(QPointF point) const
{
    if (!m_layout)
        return -1;
    for (int i = 0; i < m_layout->lineCount(); ++i) {
        const QTextLine line = m_layout->lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height())
            continue;
        if (point.x() < line.x() || point.x() > line.x() + line.naturalTextWidth())
            return -1;
        const int position = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        for (const Span &span : m_ranges) {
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
