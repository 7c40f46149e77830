/*
 * Converts between geographic points, world pixels and tile numbers. The world is a square whose
 * side doubles with each zoom level, with x growing east from longitude -180 and y growing south
 * from the northern edge. visibleTiles builds on project to list the tiles covering a view, and
 * tileUrl turns each of them into an address.
 */
#include "ui/location/web_mercator.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace tolvic::web_mercator {

namespace {

double worldSize(double zoom)
{
    return kTileSize * std::exp2(zoom);
}

bool usableBase(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() && (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http"))
           && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
}

} // namespace

// The bounds are inclusive, so a pole is a valid point; project clamps its latitude later.
std::optional<GeoPoint> validPoint(double latitude, double longitude)
{
    if (!std::isfinite(latitude) || !std::isfinite(longitude))
        return std::nullopt;
    if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180)
        return std::nullopt;
    return GeoPoint{latitude, longitude};
}

double clampLatitude(double latitude)
{
    return std::clamp(latitude, -kMaxLatitude, kMaxLatitude);
}

double wrapLongitude(double longitude)
{
    // Shifts the range to start at 0 for fmod, then back: 190 becomes -170, -190 becomes 170, and
    // 180 itself becomes -180.
    double wrapped = std::fmod(longitude + 180.0, 360.0);
    if (wrapped < 0)
        wrapped += 360.0;
    return wrapped - 180.0;
}

double clampZoom(double zoom)
{
    return std::clamp(zoom, static_cast<double>(kMinZoom), static_cast<double>(kMaxZoom));
}

QPointF project(GeoPoint point, double zoom)
{
    const double size = worldSize(zoom);
    const double x = (point.longitude + 180.0) / 360.0 * size;
    // The clamp keeps the formula away from the poles, where the logarithm has no finite value.
    // The equator lands at half the size.
    const double phi = qDegreesToRadians(clampLatitude(point.latitude));
    const double y = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) / 2.0 * size;
    return {x, y};
}

GeoPoint unproject(QPointF pixel, double zoom)
{
    const double size = worldSize(zoom);
    const double longitude = wrapLongitude(pixel.x() / size * 360.0 - 180.0);
    const double y = std::clamp(pixel.y(), 0.0, size);
    // Runs from pi at the top edge through 0 at the equator to -pi at the bottom.
    const double n = M_PI * (1.0 - 2.0 * y / size);
    const double latitude = clampLatitude(qRadiansToDegrees(std::atan(std::sinh(n))));
    return {latitude, longitude};
}

TileId tileFor(GeoPoint point, int zoom)
{
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    const int count = 1 << zoom;
    const QPointF pixel = project({point.latitude, wrapLongitude(point.longitude)}, zoom);
    // A point on the far edge would give a number equal to count, so it is held at the last tile.
    const int x = std::clamp(static_cast<int>(std::floor(pixel.x() / kTileSize)), 0, count - 1);
    const int y = std::clamp(static_cast<int>(std::floor(pixel.y() / kTileSize)), 0, count - 1);
    return {zoom, x, y};
}

double metresPerPixel(double latitude, double zoom)
{
    // The equator's length over the world's width in pixels, shrunk by the parallel's circumference.
    constexpr double kEquatorMetres = 40075016.686;
    return kEquatorMetres * std::cos(qDegreesToRadians(clampLatitude(latitude))) / worldSize(zoom);
}

double tileScale(double zoom)
{
    // Tiles exist for whole levels, so the fraction is made up by stretching: zoom 13.5 draws
    // level 13 tiles about 1.41 times larger.
    const double z = clampZoom(zoom);
    return std::exp2(z - std::floor(z));
}

std::vector<PlacedTile> visibleTiles(GeoPoint centre, double zoom, QSizeF viewSize)
{
    std::vector<PlacedTile> tiles;
    if (viewSize.isEmpty())
        return tiles;
    const double z = clampZoom(zoom);
    const int level = static_cast<int>(std::floor(z));
    const double scale = tileScale(z);
    const double shown = kTileSize * scale; // a tile's size on screen
    const int count = 1 << level;
    // The centre in pixels of the whole-level world, then scaled to the screen.
    const QPointF centrePixel = project({centre.latitude, wrapLongitude(centre.longitude)}, level) * scale;
    const double left = centrePixel.x() - viewSize.width() / 2;
    const double top = centrePixel.y() - viewSize.height() / 2;
    // Columns may run below 0 or past count, because the world repeats sideways. Rows are cut to
    // the range of the world, which ends at the top and bottom.
    const int firstColumn = static_cast<int>(std::floor(left / shown));
    const int lastColumn = static_cast<int>(std::floor((left + viewSize.width()) / shown));
    const int firstRow = std::max(0, static_cast<int>(std::floor(top / shown)));
    const int lastRow = std::min(count - 1, static_cast<int>(std::floor((top + viewSize.height()) / shown)));
    for (int row = firstRow; row <= lastRow; ++row) {
        for (int column = firstColumn; column <= lastColumn; ++column) {
            // The remainder of a negative column is negative, hence the added count: with 8
            // columns, -1 becomes 7. The position below uses the unwrapped column, so repeated
            // copies of a tile lie side by side.
            const int x = ((column % count) + count) % count;
            tiles.push_back({{level, x, row}, QPointF(column * shown - left, row * shown - top)});
        }
    }
    return tiles;
}

std::optional<QUrl> tileUrl(const QString &base, TileId tile)
{
    if (tile.zoom < kMinZoom || tile.zoom > kMaxZoom)
        return std::nullopt;
    // The zoom check above has to come first, as it bounds this shift.
    const int count = 1 << tile.zoom;
    if (tile.x < 0 || tile.x >= count || tile.y < 0 || tile.y >= count)
        return std::nullopt;
    QString trimmed = base.trimmed();
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // arg() applies to the literal part before the join, so a percent sign in the base is not
    // taken for a placeholder.
    const QUrl url(trimmed + QStringLiteral("/%1/%2/%3.png").arg(tile.zoom).arg(tile.x).arg(tile.y), QUrl::StrictMode);
    if (!usableBase(QUrl(trimmed, QUrl::StrictMode)) || !url.isValid())
        return std::nullopt;
    return url;
}

} // namespace tolvic::web_mercator
