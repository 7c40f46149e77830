#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace tolvic {

// The slippy-map arithmetic of the map views: the spherical Web-Mercator projection with tiles of
// 256 pixels, zoom levels 0 to 19.
namespace web_mercator {

inline constexpr int kTileSize = 256;
inline constexpr int kMinZoom = 0;
inline constexpr int kMaxZoom = 19;
// The latitude at which the projected world is square; the projection is clamped to it.
inline constexpr double kMaxLatitude = 85.0511287798066;
// Sent with every tile request: the map's own name and the application identifier.
inline constexpr const char *kTileUserAgent = "tolvic_map (com.mirrowend.tolvicdesktopapp)";

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const GeoPoint &) const = default;
};

struct TileId {
    int zoom = 0;
    int x = 0;
    int y = 0;
    bool operator==(const TileId &) const = default;
};

// A point a peer or a search gave, when it is one: both finite, latitude within ±90, longitude
// within ±180. Anything else is not shown and causes no request.
std::optional<GeoPoint> validPoint(double latitude, double longitude);

double clampLatitude(double latitude);
// Into [-180, 180).
double wrapLongitude(double longitude);
double clampZoom(double zoom);

// The point's position in pixels in the world at `zoom` (fractional zooms allowed): x from 0 at
// -180° to 256·2^zoom at +180°, y from 0 at the top (the latitude is clamped first).
QPointF project(GeoPoint point, double zoom);
// The inverse, with x wrapped round the world and y clamped to it.
GeoPoint unproject(QPointF pixel, double zoom);

// The tile holding the point at the whole zoom level `zoom`.
TileId tileFor(GeoPoint point, int zoom);

// Ground metres per pixel at `latitude` and `zoom` (for a circle's radius on screen).
double metresPerPixel(double latitude, double zoom);

// A tile to draw: which one (x wrapped round the world) and where its top-left corner lies in the
// view, in view pixels.
struct PlacedTile {
    TileId tile;
    QPointF topLeft;
};

// The tiles that cover a view of `viewSize` pixels centred on `centre` at `zoom`: at the whole zoom
// level nearest below `zoom`, drawn scaled by 2^(zoom - level); rows outside the world are left out,
// columns wrap.
std::vector<PlacedTile> visibleTiles(GeoPoint centre, double zoom, QSizeF viewSize);

// The scale at which tiles of `visibleTiles` are drawn.
double tileScale(double zoom);

// `base` + "/{z}/{x}/{y}.png", when the base is an absolute http(s) address without query or
// fragment and the tile exists; none otherwise.
std::optional<QUrl> tileUrl(const QString &base, TileId tile);

} // namespace web_mercator
} // namespace tolvic
