/*
 * Pins the map maths to worked numbers: coordinates become tiles, points are projected to world
 * pixels and back, a view is filled with placed tiles, and tiles become addresses. Latitude is
 * clamped at the edges while longitude wraps, and several tests check that difference from both
 * sides. The tests share no state, so each can run alone.
 */
#include "ui/location/web_mercator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tolvic::web_mercator {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WebMercator, TileForACoordinateMatchesTheSlippyMapNumbers)
{
    struct Case {
        double lat, lon;
        int zoom;
        TileId expected;
    };
    // The column is the whole part of (longitude + 180) / 360 * 2^zoom. For Sydney at zoom 10 that
    // is 331.208 / 360 * 1024 = 942.1, so 942. Each level down halves both numbers: Berlin's 4400
    // and 2686 at zoom 13, divided by 512, give 8 and 5 at zoom 4.
    const Case cases[] = {
        {0, 0, 0, {0, 0, 0}},
        {0, 0, 1, {1, 1, 1}},
        {52.5170365, 13.3888599, 13, {13, 4400, 2686}}, // Berlin
        {52.5170365, 13.3888599, 4, {4, 8, 5}},
        {-33.8698439, 151.2082848, 10, {10, 942, 614}},  // Sydney
        {40.7127281, -74.0060152, 12, {12, 1205, 1540}}, // New York
        {89.9, 0, 3, {3, 4, 0}},                         // clamped to the top row
        {-89.9, 0, 3, {3, 4, 7}},                        // and the bottom one
        {10, 180, 2, {2, 0, 1}},                         // 180° is -180°
        {10, -180, 2, {2, 0, 1}},
        {10, 540.5, 5, {5, 0, 15}},                    // wrapped: 540.5° is -179.5°
        {39.8283, -98.5795, 25, {19, 118577, 198810}}, // zoom clamped to 19
    };
    for (const Case &c : cases)
        EXPECT_EQ(tileFor({c.lat, c.lon}, c.zoom), c.expected) << c.lat << "," << c.lon << " z" << c.zoom;
}

TEST(WebMercator, ClampingWrappingAndTheRoundTrip)
{
    EXPECT_DOUBLE_EQ(clampLatitude(90), kMaxLatitude);
    EXPECT_DOUBLE_EQ(clampLatitude(-90), -kMaxLatitude);
    EXPECT_DOUBLE_EQ(clampLatitude(45), 45);
    struct Wrap {
        double in, out;
    };
    // The result lies in [-180, 180): the upper end belongs to the lower one, so a point on the
    // date line has a single form.
    for (const Wrap w : {Wrap{0, 0}, Wrap{180, -180}, Wrap{-180, -180}, Wrap{190, -170}, Wrap{-190, 170}, Wrap{720, 0}, Wrap{-540, -180},
                         Wrap{359.5, -0.5}})
        EXPECT_DOUBLE_EQ(wrapLongitude(w.in), w.out) << w.in;

    // The projected world is square at the clamped latitude, and points come back.
    EXPECT_NEAR(project({kMaxLatitude, -180}, 0).y(), 0, 1e-9);
    EXPECT_NEAR(project({-kMaxLatitude, 180}, 0).y(), 256, 1e-9);
    // Here longitude 180 has to land on the right edge, 256. Projecting must therefore not wrap it
    // to -180 first, which would give 0.
    EXPECT_NEAR(project({-kMaxLatitude, 180}, 0).x(), 256, 1e-9);
    // The points stay inside the clamped latitudes and off the date line; on either edge the way
    // back could give a different but equivalent coordinate.
    for (const GeoPoint p : {GeoPoint{52.517, 13.389}, GeoPoint{-33.87, 151.21}, GeoPoint{0, -179.99}, GeoPoint{85, 0}}) {
        for (double zoom : {0.0, 4.0, 13.0, 13.5, 19.0}) {
            const GeoPoint back = unproject(project(p, zoom), zoom);
            EXPECT_NEAR(back.latitude, p.latitude, 1e-9) << zoom;
            EXPECT_NEAR(back.longitude, p.longitude, 1e-9) << zoom;
        }
    }
    // Beyond the world's edges the inverse clamps and wraps.
    const GeoPoint outside = unproject(QPointF(256 * 1.25, -50), 0);
    EXPECT_DOUBLE_EQ(outside.latitude, kMaxLatitude);
    // x = 320 is 1.25 worlds: 1.25 * 360 - 180 = 270, which wraps to -90.
    EXPECT_NEAR(outside.longitude, -90, 1e-9);
}

TEST(WebMercator, OnlyFiniteInRangePointsAreShown)
{
    EXPECT_TRUE(validPoint(52.5, 13.4));
    EXPECT_TRUE(validPoint(90, 180));
    EXPECT_TRUE(validPoint(-90, -180));
    // NaN compares false with everything, so a test that only rejects values above or below the
    // limits would let it through.
    for (const auto &[lat, lon] : {std::pair{91.0, 0.0}, std::pair{-90.5, 0.0}, std::pair{0.0, 180.5}, std::pair{0.0, -181.0},
                                   std::pair{kNaN, 0.0}, std::pair{0.0, kNaN}, std::pair{kInf, 0.0}, std::pair{0.0, -kInf}})
        EXPECT_FALSE(validPoint(lat, lon)) << lat << "," << lon;
}

TEST(WebMercator, VisibleTilesCoverTheViewAndWrapColumns)
{
    // A 200 x 200 bubble at zoom 13 on Berlin: the tile holding the point is among at most four.
    const GeoPoint berlin{52.5170365, 13.3888599};
    const auto tiles = visibleTiles(berlin, 13, QSizeF(200, 200));
    ASSERT_GE(tiles.size(), 1u);
    // A side of 200 is shorter than a tile's 256, so the view can cross at most one tile border in
    // each direction: two columns by two rows.
    ASSERT_LE(tiles.size(), 4u);
    bool holdsPoint = false;
    for (const PlacedTile &t : tiles) {
        holdsPoint = holdsPoint || t.tile == TileId{13, 4400, 2686};
        // Each placed tile overlaps the view.
        EXPECT_LT(t.topLeft.x(), 200);
        EXPECT_GT(t.topLeft.x() + 256, 0);
        EXPECT_LT(t.topLeft.y(), 200);
        EXPECT_GT(t.topLeft.y() + 256, 0);
    }
    EXPECT_TRUE(holdsPoint);

    // Zoom 0, a view wider than the world: the one tile repeats side by side, no row beyond it.
    const auto world = visibleTiles({0, 0}, 0, QSizeF(800, 300));
    std::set<double> lefts;
    for (const PlacedTile &t : world) {
        EXPECT_EQ(t.tile, (TileId{0, 0, 0}));
        lefts.insert(t.topLeft.x());
    }
    // The set drops equal positions, so matching sizes prove that no two copies lie on top of each
    // other.
    EXPECT_EQ(lefts.size(), world.size());
    // 800 / 256 is 3.125, so fewer than four copies would leave a gap.
    EXPECT_GE(world.size(), 4u);

    // On the date line, columns from both ends of the world.
    std::set<int> columns;
    for (const PlacedTile &t : visibleTiles({0, 179.9}, 3, QSizeF(600, 100)))
        columns.insert(t.tile.x);
    // Zoom 3 has columns 0 to 7; what lies right of column 7 must come back as 0, not as 8.
    EXPECT_TRUE(columns.count(7) && columns.count(0));

    // A fractional zoom draws the level below, scaled.
    EXPECT_DOUBLE_EQ(tileScale(13.5), std::exp2(0.5));
    EXPECT_EQ(visibleTiles(berlin, 13.5, QSizeF(10, 10)).front().tile.zoom, 13);
    EXPECT_TRUE(visibleTiles(berlin, 13, QSizeF(0, 100)).empty());
}

TEST(WebMercator, TileAddressesOnlyForRealTilesUnderAWebBase)
{
    EXPECT_EQ(tileUrl(QStringLiteral("http://127.0.0.1:4000/tiles/"), {13, 4400, 2686}),
              QUrl(QStringLiteral("http://127.0.0.1:4000/tiles/13/4400/2686.png")));
    EXPECT_EQ(tileUrl(QStringLiteral("https://tiles.test"), {0, 0, 0}), QUrl(QStringLiteral("https://tiles.test/0/0/0.png")));
    // Zoom 2 has rows and columns 0 to 3, so 4 is already outside. Columns are refused here rather
    // than wrapped.
    for (const TileId bad : {TileId{20, 0, 0}, TileId{-1, 0, 0}, TileId{2, 4, 0}, TileId{2, 0, 4}, TileId{2, -1, 0}})
        EXPECT_FALSE(tileUrl(QStringLiteral("https://tiles.test"), bad)) << bad.zoom << "/" << bad.x << "/" << bad.y;
    for (const char *base : {"", "tiles.test", "file:///tmp", "https://tiles.test/?key=1", "https://a:b@tiles.test"})
        EXPECT_FALSE(tileUrl(QString::fromLatin1(base), {1, 0, 0})) << base;
    EXPECT_STREQ(kTileUserAgent, "tolvic_map (com.mirrowend.tolvicdesktopapp)");
}

TEST(WebMercator, MetresPerPixelShrinksWithLatitudeAndZoom)
{
    // The equator's 40,075,017 m spread over the 256 pixels of zoom 0.
    EXPECT_NEAR(metresPerPixel(0, 0), 156543.03, 0.01);
    EXPECT_NEAR(metresPerPixel(0, 14), 156543.03 / 16384, 1e-3);
    // The scale follows the cosine of the latitude, and cos 60° is one half.
    EXPECT_NEAR(metresPerPixel(60, 14), metresPerPixel(0, 14) / 2, 1e-6);
}

} // namespace
} // namespace tolvic::web_mercator
