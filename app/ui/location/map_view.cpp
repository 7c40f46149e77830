/*
 * Keeps a map camera and turns it into drawn tiles in two steps. Camera changes and arriving tiles
 * call polish(); updatePolish then works out the tiles in view on the UI thread, takes their
 * images from the shared loader or requests them, and leaves the result in m_draw. updatePaintNode
 * later turns m_draw into scene graph nodes and textures without touching the loader. Positions
 * are computed in pixels of the whole world at the current zoom and turned about the view's
 * centre, so positionOf and unrotated must stay inverse to each other.
 */
#include "ui/location/map_view.h"

#include "backend/service_endpoints.h"
#include "ui/location/map_tile_loader.h"
#include "ui/components/rounded_clip_node.h"
#include "ui/location/web_mercator.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGTexture>
#include <QSGTransformNode>
#include <QtMath>

#include <cmath>
#include <memory>
#include <unordered_map>

namespace tolvic {

namespace wm = web_mercator;

namespace {

// Textures of tiles no longer drawn are kept up to this count, for panning back.
constexpr std::size_t kSpareTextures = 48;

// The map's nodes: a clip to the rounded rectangle, the background, and the tiles under a
// rotation about the view's centre. Owns the tiles' textures.
class MapRootNode : public RoundedClipNode {
public:
    MapRootNode()
    {
        transform = new QSGTransformNode;
        transform->setFlag(QSGNode::OwnedByParent);
    }

    // Uploads a tile's image on first use and finds the texture by its address afterwards. The
    // frame stamp keeps prune from dropping it. The caller gets a borrowed pointer, or null when
    // no texture could be made.
    QSGTexture *texture(QQuickWindow *window, const QString &key, const QImage &image)
    {
        auto found = m_textures.find(key);
        if (found == m_textures.end()) {
            std::unique_ptr<QSGTexture> made(window->createTextureFromImage(image));
            if (!made)
                return nullptr;
            made->setFiltering(QSGTexture::Linear);
            found = m_textures.emplace(key, Entry{std::move(made), 0}).first;
        }
        found->second.frame = m_frame;
        return found->second.texture.get();
    }

    // Has to run before the frame's first texture() call, or the stamps of the previous frame
    // would still count as current and prune would spare tiles no longer drawn.
    void beginFrame() { ++m_frame; }

    // Drops the textures not drawn in this frame beyond the spare count, oldest first.
    void prune()
    {
        // The limit is compared with all textures, drawn ones included. With 60 held and 20 drawn,
        // 12 of the 40 others go; with 60 drawn, none is dropped.
        if (m_textures.size() <= kSpareTextures)
            return;
        std::vector<std::pair<int, QString>> unused;
        for (const auto &[key, entry] : m_textures) {
            if (entry.frame != m_frame)
                unused.emplace_back(entry.frame, key);
        }
        std::sort(unused.begin(), unused.end());
        std::size_t excess = m_textures.size() - kSpareTextures;
        for (const auto &[frame, key] : unused) {
            if (excess == 0)
                break;
            m_textures.erase(key);
            --excess;
        }
    }

    QSGRectangleNode *background = nullptr;
    QSGTransformNode *transform = nullptr;
    std::vector<QSGImageNode *> tiles;

private:
    struct Entry {
        std::unique_ptr<QSGTexture> texture;
        int frame = 0;
    };

    std::unordered_map<QString, Entry> m_textures;
    int m_frame = 0;
};

// The shortest horizontal way between two world x positions (the world wraps).
double wrappedDelta(double dx, double worldWidth)
{
    // fmod brings the distance within one world width, then the longer way round is swapped for
    // the shorter: in a world 1000 wide, 900 becomes -100.
    dx = std::fmod(dx, worldWidth);
    if (dx > worldWidth / 2)
        dx -= worldWidth;
    else if (dx < -worldWidth / 2)
        dx += worldWidth;
    return dx;
}

double worldWidth(double zoom)
{
    return wm::kTileSize * std::exp2(wm::clampZoom(zoom));
}

} // namespace

MapView::MapView(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    setAcceptedMouseButtons(Qt::NoButton);
    connect(&MapTileLoader::instance(), &MapTileLoader::tileReady, this, &MapView::onTileReady);
}

MapView::~MapView() = default;

void MapView::componentComplete()
{
    QQuickItem::componentComplete();
    // effectiveBase falls back on this address, so it has to be read before the first layout.
    m_configuredBase = serviceEndpoints().mapTileBaseUrl;
    viewChanged();
}

QString MapView::effectiveBase() const
{
    return m_tileBaseUrl.isEmpty() ? m_configuredBase : m_tileBaseUrl;
}

void MapView::setLatitude(double latitude)
{
    if (!std::isfinite(latitude))
        return;
    latitude = wm::clampLatitude(latitude);
    if (latitude == m_latitude)
        return;
    m_latitude = latitude;
    viewChanged();
}

void MapView::setLongitude(double longitude)
{
    if (!std::isfinite(longitude))
        return;
    longitude = wm::wrapLongitude(longitude);
    if (longitude == m_longitude)
        return;
    m_longitude = longitude;
    viewChanged();
}

void MapView::setZoom(double zoom)
{
    if (!std::isfinite(zoom))
        return;
    zoom = wm::clampZoom(zoom);
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    viewChanged();
}

void MapView::setBearing(double bearing)
{
    if (!std::isfinite(bearing))
        return;
    // Brings the angle into the range from 0 up to 360: 450 becomes 90, while -90 is still
    // negative after fmod and becomes 270.
    bearing = std::fmod(bearing, 360.0);
    if (bearing < 0)
        bearing += 360.0;
    if (bearing == m_bearing)
        return;
    m_bearing = bearing;
    viewChanged();
}

void MapView::setInteractive(bool interactive)
{
    if (interactive == m_interactive)
        return;
    m_interactive = interactive;
    // A fixed map takes no pointer input at all, so the bubble under it gets the clicks.
    setAcceptedMouseButtons(interactive ? Qt::LeftButton : Qt::NoButton);
    // mouseMoveEvent looks at m_dragging alone, so a drag under way must end here or it would go
    // on panning a fixed map.
    m_dragging = false;
    emit interactiveChanged();
}

void MapView::setTileBaseUrl(const QString &base)
{
    if (base == m_tileBaseUrl)
        return;
    m_tileBaseUrl = base;
    emit tileBaseUrlChanged();
    viewChanged();
}

void MapView::setRadius(double radius)
{
    if (radius == m_radius || !std::isfinite(radius))
        return;
    m_radius = radius;
    emit radiusChanged();
    // The radius affects the clip in updatePaintNode and not the choice of tiles, so a repaint
    // without a new layout is enough.
    update();
}

void MapView::setBackgroundColor(const QColor &color)
{
    if (color == m_background)
        return;
    m_background = color;
    emit backgroundColorChanged();
    update();
}

void MapView::setHasMarker(bool has)
{
    if (has == m_hasMarker)
        return;
    m_hasMarker = has;
    emit markerChanged();
    emit markerPositionChanged();
}

void MapView::setMarkerLatitude(double latitude)
{
    if (latitude == m_markerLatitude)
        return;
    m_markerLatitude = latitude;
    emit markerChanged();
    emit markerPositionChanged();
}

void MapView::setMarkerLongitude(double longitude)
{
    if (longitude == m_markerLongitude)
        return;
    m_markerLongitude = longitude;
    emit markerChanged();
    emit markerPositionChanged();
}

// Projects both points at the current zoom, takes the shorter way round the world and turns the
// offset by the bearing. With y pointing down a positive bearing turns clockwise: at 90 degrees a
// point 10 pixels right of the centre lands 10 pixels below it. Non-finite input gives a position
// far outside the view.
QPointF MapView::positionOf(double latitude, double longitude) const
{
    if (!std::isfinite(latitude) || !std::isfinite(longitude))
        return QPointF(-1e6, -1e6);
    const QPointF centre = wm::project({m_latitude, m_longitude}, m_zoom);
    const QPointF point = wm::project({wm::clampLatitude(latitude), wm::wrapLongitude(longitude)}, m_zoom);
    const double dx = wrappedDelta(point.x() - centre.x(), worldWidth(m_zoom));
    const double dy = point.y() - centre.y();
    const double angle = qDegreesToRadians(m_bearing);
    const double rx = dx * std::cos(angle) - dy * std::sin(angle);
    const double ry = dx * std::sin(angle) + dy * std::cos(angle);
    return QPointF(width() / 2 + rx, height() / 2 + ry);
}

QPointF MapView::markerPosition() const
{
    return m_hasMarker ? positionOf(m_markerLatitude, m_markerLongitude) : QPointF(-1e6, -1e6);
}

double MapView::metresPerPixel() const
{
    return wm::metresPerPixel(m_hasMarker ? m_markerLatitude : m_latitude, m_zoom);
}

// Undoes the turn of positionOf: at a bearing of 90, a point 10 pixels below the centre gives (10,
// 0).
QPointF MapView::unrotated(QPointF at) const
{
    const double dx = at.x() - width() / 2;
    const double dy = at.y() - height() / 2;
    const double angle = -qDegreesToRadians(m_bearing);
    return QPointF(dx * std::cos(angle) - dy * std::sin(angle), dx * std::sin(angle) + dy * std::cos(angle));
}

// Sets the whole camera before signalling once; three setter calls would show listeners a
// half-moved camera.
void MapView::moveTo(double latitude, double longitude, double zoom)
{
    const std::optional<wm::GeoPoint> point = wm::validPoint(latitude, longitude);
    if (!point || !std::isfinite(zoom))
        return;
    m_latitude = wm::clampLatitude(point->latitude);
    m_longitude = wm::wrapLongitude(point->longitude);
    m_zoom = wm::clampZoom(zoom);
    viewChanged();
}

void MapView::panBy(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    const QPointF delta = unrotated(QPointF(width() / 2 + dx, height() / 2 + dy));
    // The centre moves against the drag: pulling the map 10 pixels right shows what lies 10 pixels
    // further left. unproject then wraps the longitude and holds the latitude at the map's edge.
    const QPointF centre = wm::project({m_latitude, m_longitude}, m_zoom) - delta;
    const wm::GeoPoint moved = wm::unproject(centre, m_zoom);
    m_latitude = moved.latitude;
    m_longitude = moved.longitude;
    viewChanged();
}

// The screen offset from the centre to the pointer stays the same while the anchor's world
// position scales with the zoom. With the centre at x 1000 and the pointer 100 to its right, the
// anchor is at 1100; one level up it is at 2200, so the centre becomes 2100.
void MapView::zoomAt(double zoom, QPointF at)
{
    if (!std::isfinite(zoom))
        return;
    zoom = wm::clampZoom(zoom);
    // The map point under `at` before the zoom.
    const QPointF offset = unrotated(at);
    const wm::GeoPoint anchor = wm::unproject(wm::project({m_latitude, m_longitude}, m_zoom) + offset, m_zoom);
    m_zoom = zoom;
    // Place the centre so that the anchor lies under `at` again.
    const QPointF centre = wm::project(anchor, m_zoom) - offset;
    const wm::GeoPoint moved = wm::unproject(centre, m_zoom);
    m_latitude = moved.latitude;
    m_longitude = moved.longitude;
    viewChanged();
}

void MapView::rotateBy(double degrees)
{
    setBearing(m_bearing + degrees);
}

// polish() asks for one updatePolish before the next frame, so several camera changes in a row
// cost a single layout.
void MapView::viewChanged()
{
    emit cameraChanged();
    emit markerPositionChanged();
    polish();
}

void MapView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        emit markerPositionChanged();
        polish();
    }
}

void MapView::onTileReady(const QString &url)
{
    Q_UNUSED(url);
    if (isComponentComplete())
        polish();
}

// Rebuilds m_draw from scratch. A missing tile is requested and left out, and its tileReady brings
// the view back here. With an unusable base no tile counts as wanted and the background alone is
// drawn.
void MapView::updatePolish()
{
    m_draw.clear();
    const QSizeF size(width(), height());
    int wanted = 0;
    int shown = 0;
    if (!size.isEmpty()) {
        // Under a bearing the tiles cover the square on the view's diagonal.
        const double side = m_bearing == 0 ? 0 : std::hypot(size.width(), size.height());
        const QSizeF cover = m_bearing == 0 ? size : QSizeF(side, side);
        // The larger square is centred on the view: for 300 by 400 the side is 500 and the shift
        // (-100, -50).
        const QPointF shift((size.width() - cover.width()) / 2, (size.height() - cover.height()) / 2);
        const double shownSide = wm::kTileSize * wm::tileScale(m_zoom);
        const QString base = effectiveBase();
        MapTileLoader &loader = MapTileLoader::instance();
        for (const wm::PlacedTile &placed : wm::visibleTiles({m_latitude, m_longitude}, m_zoom, cover)) {
            const std::optional<QUrl> url = wm::tileUrl(base, placed.tile);
            if (!url)
                continue;
            ++wanted;
            QImage image = loader.cached(*url);
            if (image.isNull()) {
                loader.request(*url);
                continue;
            }
            ++shown;
            // The stored image shares its pixels, so the tile can still be drawn if the loader's
            // cache drops it before painting.
            m_draw.push_back({url->toString(), QRectF(placed.topLeft + shift, QSizeF(shownSide, shownSide)), std::move(image)});
        }
    }
    if (wanted != m_wanted || shown != m_shown) {
        m_wanted = wanted;
        m_shown = shown;
        emit tilesChanged();
    }
    // A polish does not repaint by itself; this call is what makes updatePaintNode run.
    update();
}

// With the threaded render loop this runs on the render thread while the UI thread waits, which is
// why it may read the item's fields. The background is appended before the transform, so it lies
// under the tiles.
QSGNode *MapView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *root = static_cast<MapRootNode *>(old);
    QQuickWindow *view = window();
    if (!view)
        return root;
    if (!root) {
        root = new MapRootNode;
        root->background = view->createRectangleNode();
        root->background->setFlag(QSGNode::OwnedByParent);
        root->appendChildNode(root->background);
        root->appendChildNode(root->transform);
    }
    const QRectF bounds(0, 0, width(), height());
    root->setShape(bounds, m_radius);
    root->background->setRect(bounds);
    root->background->setColor(m_background);

    QTransform turn;
    // QTransform applies the last call first: the centre moves to the origin, the plane turns, and
    // the centre moves back. This has to match positionOf, or the marker would drift off the
    // tiles.
    turn.translate(width() / 2, height() / 2);
    turn.rotate(m_bearing);
    turn.translate(-width() / 2, -height() / 2);
    root->transform->setMatrix(QMatrix4x4(turn));

    root->beginFrame();
    std::size_t used = 0;
    for (const DrawnTile &tile : m_draw) {
        QSGTexture *texture = root->texture(view, tile.url, tile.image);
        if (!texture)
            continue;
        const QRectF source(QPointF(0, 0), texture->textureSize());
        if (used == root->tiles.size()) {
            // Complete before it joins the tree: the renderer looks at it at once.
            QSGImageNode *node = view->createImageNode();
            node->setFlag(QSGNode::OwnedByParent);
            node->setFiltering(QSGTexture::Linear);
            node->setTexture(texture);
            node->setRect(tile.rect);
            node->setSourceRect(source);
            root->transform->appendChildNode(node);
            root->tiles.push_back(node);
            ++used;
            continue;
        }
        // Nodes are reused by their place in the list, not by tile, so a node may need another
        // texture.
        QSGImageNode *node = root->tiles[used++];
        if (node->texture() != texture)
            node->setTexture(texture);
        node->setRect(tile.rect);
        node->setSourceRect(source);
    }
    // Surplus nodes go before prune runs, since prune may delete the textures they still point to.
    while (root->tiles.size() > used) {
        QSGImageNode *node = root->tiles.back();
        root->tiles.pop_back();
        root->transform->removeChildNode(node);
        delete node;
    }
    root->prune();
    return root;
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    if (!m_interactive || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_dragging = true;
    m_lastDrag = event->position();
    event->accept();
}

void MapView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        event->ignore();
        return;
    }
    const QPointF delta = event->position() - m_lastDrag;
    m_lastDrag = event->position();
    panBy(delta.x(), delta.y());
    event->accept();
}

void MapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        event->ignore();
        return;
    }
    m_dragging = false;
    event->accept();
}

void MapView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    zoomAt(m_zoom + 1, event->position());
    event->accept();
}

void MapView::wheelEvent(QWheelEvent *event)
{
    if (!m_interactive || event->angleDelta().y() == 0) {
        event->ignore();
        return;
    }
    // A usual wheel notch reports 120, which gives half a zoom level; -240 gives one whole level
    // out.
    zoomAt(m_zoom + event->angleDelta().y() / 120.0 * 0.5, event->position());
    event->accept();
}

} // namespace tolvic
