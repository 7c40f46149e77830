// GIF and location messages: their view models follow the rows, the bubbles fetch the GIF and
// the map tiles from the configured services (with the right User-Agents), and what cannot be
// shown reads "unavailable" without any request.
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "ui/media/gif_view.h"
#include "ui/location/map_tile_loader.h"
#include "ui/location/map_view.h"
#include "ui/conversation/giphy_location_view_models.h"
#include "ui/conversation/message_item.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tolvic {
namespace {

using test::ScreenWorld;
using Seeded = ScreenWorld::SeededMessage;
// The fixture seeds an in-process world with one conversation, starts a fake HTTP server that
// plays both the GIF service and the tile service, and registers the server's addresses as the
// service endpoints. A test then adds a message, adds or edits its giphy or location row in the
// database, and waits for the view model or bubble to follow. What was fetched is judged from the
// server's request log, read through requestsUnder. The tile loader, the GIF cache, the endpoint
// registry and the palette outlive a single test, so the endpoints have to be registered and the
// caches emptied before anything is fetched.
const QString kMe = ScreenWorld::kMe;

// The GIF is read from the source tree through a path fixed at compile time. A file that cannot be
// opened gives an empty array, which is why tests that need the picture assert that it is not
// empty before they go on.
QByteArray fixtureGif()
{
    QFile file(QStringLiteral(TOLVIC_SOURCE_DIR "/testing/server/fixtures/gifs/tolvicSpinner01.gif"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The hue is computed from the tile's coordinates, so neighbouring tiles differ in colour. Tile
// 13/4400/2686 gives 481 + 48400 + 13430 = 62311, and 62311 % 360 is hue 31.
QByteArray tilePng(int z, int x, int y)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((z * 37 + x * 11 + y * 5) % 360, 80, 230));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class MediaMessagesTest : public ::testing::Test {
protected:
    // The GIF is loaded before the handler is set because the handler answers from that member.
    // The endpoints come after the handler, since their addresses are made from the server's own
    // URL.
    MediaMessagesTest()
    {
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
        world.addConversation(QStringLiteral("c1"), ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("bob")},
                              test::localTime(2026, 3, 1, 8, 0));
        gif = fixtureGif();
        server.setHandler([this](const test::FakeHttpServer::Request &request) {
            // Static, so the pattern is compiled once and not for each request. Its three captures
            // are zoom, column and row, in the order tilePng takes them.
            static const QRegularExpression tile(QStringLiteral("^/tiles/(\\d+)/(\\d+)/(\\d+)\\.png$"));
            const QString path =
                QString::fromUtf8(request.path.startsWith(ownPrefix()) ? request.path.mid(ownPrefix().size()) : request.path);
            if (const auto m = tile.match(path); m.hasMatch()) {
                test::FakeHttpServer::Response response;
                response.body = tilePng(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
                response.headers = {{"Content-Type", "image/png"}};
                return response;
            }
            if (path == QStringLiteral("/gifs/media/tolvicSpinner01/giphy.gif")) {
                test::FakeHttpServer::Response response;
                response.body = gif;
                response.headers = {{"Content-Type", "image/gif"}};
                return response;
            }
            // A redirect to a file that is there, and files past the caps.
            if (path == QStringLiteral("/gifs/moved.gif") || path == QStringLiteral("/tiles/moved.png")) {
                // The target exists on this server, so a client that followed the redirect would
                // get a good picture and a second logged request. That makes following visible to
                // the test.
                test::FakeHttpServer::Response response;
                response.status = 302;
                const QString target = path.startsWith(QStringLiteral("/gifs")) ? QStringLiteral("/gifs/media/tolvicSpinner01/giphy.gif")
                                                                                : QStringLiteral("/tiles/1/0/0.png");
                response.headers = {{"Location", server.url(QString::fromLatin1(ownPrefix()) + target).toEncoded()}};
                return response;
            }
            if (path == QStringLiteral("/gifs/huge.gif") || path == QStringLiteral("/tiles/huge.png")) {
                test::FakeHttpServer::Response response;
                const bool isGif = path.startsWith(QStringLiteral("/gifs"));
                // A valid picture comes first and a whole cap's worth of zero bytes follows, so
                // the body passes the cap by exactly the picture's size. Its start looks like a
                // usable file, which leaves the length as the reason to refuse it.
                response.body =
                    (isGif ? gif : tilePng(1, 0, 0)) + QByteArray(isGif ? GifView::kMaxBytes : MapTileLoader::kMaxTileBytes, '\0');
                return response;
            }
            // Unknown paths get a 404, which is how an id the service does not have, such as
            // missing01, reaches the bubble as an error.
            return test::FakeHttpServer::json("{}", 404);
        });
        ServiceEndpoints endpoints;
        // Tile addresses carry this process's prefix and GIF addresses do not. ownPath relies on
        // that difference when it sorts the log.
        endpoints.mapTileBaseUrl = server.url(QString::fromLatin1(ownPrefix()) + QStringLiteral("/tiles")).toString();
        endpoints.gifMediaBaseUrl = server.url(QStringLiteral("/gifs")).toString();
        ServiceRegistry::instance().put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));
        // The loader and the GIF cache are shared by the whole process. A picture left over from
        // an earlier test would be shown without a request and upset the counts.
        MapTileLoader::instance().reset();
        GifView::clearCache();
    }
    // The registry outlives the fixture, so the endpoints are taken out again; otherwise a later
    // test would find the address of a server that is gone.
    ~MediaMessagesTest() override { ServiceRegistry::instance().remove<ServiceEndpoints>(); }

    // The message is read back from the database after it is stored, so the bubble receives the
    // row as the table holds it. No giphy or location row is added here, which lets a test show
    // the message while that row is still absent.
    Message addMessage(const QString &id, MessageType type, const QString &sender = QStringLiteral("bob"))
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = QStringLiteral("c1");
        seeded.senderId = sender;
        seeded.createdAt = test::localTime(2026, 3, 1, 9, 0);
        seeded.type = type;
        world.addMessage(seeded);
        return Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), id)).front());
    }
    void addGiphyRow(const QString &messageId, const QString &giphy)
    {
        test::runSync(world.session.database->insert(GiphyMessagesCompanion::insert(messageId, giphy)));
    }
    void addLocationRow(const QString &messageId, double lat, double lon)
    {
        test::runSync(world.session.database->insert(MyLocationMessagesCompanion::insert(messageId, lat, lon)));
    }
    // Tiles are asked for under a path of this process's own: another test process that ran beside
    // this one may still send tiles to a port this server has taken since; those do not count.
    static const QByteArray &ownPrefix()
    {
        // Made once per process: process 4242 uses "/p4242", and its tiles are asked for under
        // "/p4242/tiles".
        static const QByteArray prefix = "/p" + QByteArray::number(QCoreApplication::applicationPid());
        return prefix;
    }
    // A request's path below this process's own, or the path as it came for the GIFs (no prefix).
    static QByteArray ownPath(const test::FakeHttpServer::Request &request)
    {
        // The slash is part of the comparison, so that process 42 does not take
        // "/p421/tiles/1/0/0.png" for its own request.
        if (request.path.startsWith(ownPrefix() + "/"))
            return request.path.mid(ownPrefix().size());
        // A tile path without a prefix becomes empty and so matches none of the prefixes the tests
        // look for. A path with another process's prefix stays as it is and does not begin with
        // "/tiles/" either.
        return request.path.startsWith("/tiles/") ? QByteArray() : request.path;
    }
    std::vector<test::FakeHttpServer::Request> requestsUnder(const QByteArray &prefix) const
    {
        std::vector<test::FakeHttpServer::Request> out;
        for (const auto &request : server.requests()) {
            if (ownPath(request).startsWith(prefix))
                out.push_back(request);
        }
        return out;
    }
    // A timeout is a fatal failure, but the assertion returns from this helper alone. The calling
    // test runs on, so the checks after a wait may report failures of their own.
    static void waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
    {
        ASSERT_TRUE(test::processEventsUntil(done, timeoutMs));
    }

    ScreenWorld world;
    test::FakeHttpServer server;
    QByteArray gif;
};

// The GIF half changes one row step by step under a running view model; the location half gives
// each point a message and a view model of its own.
TEST_F(MediaMessagesTest, TheViewModelsFollowTheirRowsAndRefuseWhatCannotBeShown)
{
    addMessage(QStringLiteral("g"), MessageType::giphy);
    GiphyMessageViewModel giphy;
    giphy.setMessageId(QStringLiteral("g"));
    giphy.start();
    // Nothing signals that no row was found, so the event loop is run for a while before the empty
    // state is checked.
    test::drainEvents(20);
    EXPECT_FALSE(giphy.hasRow());
    EXPECT_TRUE(giphy.mediaUrl().isEmpty());
    addGiphyRow(QStringLiteral("g"), QStringLiteral("tolvicSpinner01"));
    waitFor([&] { return giphy.hasRow(); });
    EXPECT_EQ(giphy.mediaUrl(), server.url(QStringLiteral("/gifs/media/tolvicSpinner01/giphy.gif")));
    // A peer's id that is no GIF id names no address at all.
    world.rows(Query(QStringLiteral("UPDATE giphy_message SET giphy = '../../admin?x=1' WHERE message_id = 'g'")));
    // The raw id still arrives in giphyId; the refusal shows in mediaUrl, which stays empty.
    // Waiting on the id proves that the update was seen before the address is checked.
    waitFor([&] { return giphy.giphyId() == QStringLiteral("../../admin?x=1"); });
    EXPECT_TRUE(giphy.mediaUrl().isEmpty());
    giphy.close();
    world.rows(Query(QStringLiteral("UPDATE giphy_message SET giphy = 'tolvicWave02' WHERE message_id = 'g'")));
    test::drainEvents(20);
    EXPECT_EQ(giphy.giphyId(), QStringLiteral("../../admin?x=1")) << "a closed view model follows nothing";

    // The limits themselves are valid, as -90 and 180 show. The others lie just past a limit,
    // except 1e308, which is a finite number far out of range.
    const struct {
        double lat, lon;
        bool valid;
    } points[] = {
        {52.517, 13.389, true}, {-90, 180, true}, {90.5, 0, false}, {0, -180.01, false}, {1e308, 1, false},
    };
    int n = 0;
    for (const auto &p : points) {
        const QString id = QStringLiteral("l%1").arg(n++);
        addMessage(id, MessageType::myLocation);
        addLocationRow(id, p.lat, p.lon);
        LocationMessageViewModel location;
        location.setMessageId(id);
        location.start();
        // An invalid point still counts as a row that has arrived, so the wait ends for good and
        // bad points alike and isValid tells them apart.
        waitFor([&] { return location.hasRow(); });
        EXPECT_EQ(location.isValid(), p.valid) << p.lat << "," << p.lon;
        if (p.valid) {
            EXPECT_DOUBLE_EQ(location.latitude(), p.lat);
            EXPECT_DOUBLE_EQ(location.longitude(), p.lon);
        }
    }
}

TEST_F(MediaMessagesTest, TheGifBubbleAnimatesTheGifOfItsRowAndFallsBackWhenItCannot)
{
    ASSERT_FALSE(gif.isEmpty());
    const Message row = addMessage(QStringLiteral("g"), MessageType::giphy);
    test::QtWarningCapture warnings;
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/GiphyMessageBubble.qml"),
                                 {{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}}, QSize(600, 300));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    // The message exists but its giphy row does not. The bubble must say so, and must not ask the
    // service for anything in the meantime.
    waitFor([&] { return test::shows(screen.root(), QStringLiteral("Giphy unavailable")); });
    EXPECT_TRUE(requestsUnder("/gifs").empty());

    addGiphyRow(QStringLiteral("g"), QStringLiteral("tolvicSpinner01"));
    auto *image = qobject_cast<GifView *>(screen.find(QStringLiteral("giphyImage")));
    ASSERT_NE(image, nullptr);
    waitFor([&] { return image->status() == GifView::Ready; });
    EXPECT_FALSE(test::shows(screen.root(), QStringLiteral("Giphy unavailable")));
    EXPECT_GT(image->frameCount(), 1);
    // It animates: the frames move on by themselves.
    const int first = image->frameChanges();
    // Two changes are awaited, so a single frame change made while the GIF was being set up is not
    // enough to pass.
    waitFor([&] { return image->frameChanges() >= first + 2; });
    const auto media = requestsUnder("/gifs");
    // One request in total, although the GIF has played through several frames by now: the
    // animation runs from the data fetched once.
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media.front().path, QByteArray("/gifs/media/tolvicSpinner01/giphy.gif"));
    EXPECT_EQ(media.front().header("User-Agent"), QByteArray("Tolvic Desktop/1.0"));
    test::settle(screen.window());
    EXPECT_EQ(screen.find(QStringLiteral("giphyBox"))->width(), 200);

    // A GIF the service does not have: the broken-picture box, no text.
    world.rows(Query(QStringLiteral("UPDATE giphy_message SET giphy = 'missing01' WHERE message_id = 'g'")));
    waitFor([&] { return image->status() == GifView::Error; });
    // Two requests now: the one for the first GIF and the one answered with 404.
    EXPECT_EQ(requestsUnder("/gifs").size(), 2u);
    // An id that names no GIF: no request at all.
    world.rows(Query(QStringLiteral("UPDATE giphy_message SET giphy = '<img src=x>' WHERE message_id = 'g'")));
    // An id that is refused before any address is made ends in Null, whereas a fetch that failed
    // ended in Error. The count below must therefore stay at two.
    waitFor([&] { return image->status() == GifView::Null; });
    test::drainEvents(20);
    EXPECT_EQ(requestsUnder("/gifs").size(), 2u);
    // The id held markup. No item in the bubble may treat text as rich text, or a peer's id could
    // be rendered as HTML.
    EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty());
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// Neither follows a redirect (the address it names is never asked for) nor takes a file past its cap.
TEST_F(MediaMessagesTest, TheGifAndTheTilesRefuseRedirectsAndFilesPastTheirCaps)
{
    // With an empty fixture the first row could not become Ready, and the refusals below would
    // prove nothing.
    ASSERT_FALSE(gif.isEmpty());
    const struct {
        const char *path;
        GifView::Status status;
    } gifs[] = {
        {"/gifs/media/tolvicSpinner01/giphy.gif", GifView::Ready}, {"/gifs/moved.gif", GifView::Error}, {"/gifs/huge.gif", GifView::Error}};
    for (const auto &row : gifs) {
        // Emptied before each view, so every row of the table has to be fetched from the server.
        GifView::clearCache();
        GifView view;
        view.setSource(server.url(QString::fromLatin1(row.path)));
        waitFor([&] { return view.status() != GifView::Loading; });
        EXPECT_EQ(view.status(), row.status) << row.path;
    }
    // The first row accounts for this single request. The redirect names the same path, so
    // following it would have made the count two.
    ASSERT_EQ(requestsUnder("/gifs/media").size(), 1u);

    MapTileLoader &tiles = MapTileLoader::instance();
    const QString tilesAt = QString::fromLatin1(ownPrefix()) + QStringLiteral("/tiles");
    // The good tile is 2/1/1 while the redirect points to 1/0/0. A request under /tiles/1/ can
    // therefore come only from a followed redirect.
    const QUrl good = server.url(tilesAt + QStringLiteral("/2/1/1.png"));
    const QUrl moved = server.url(tilesAt + QStringLiteral("/moved.png"));
    const QUrl huge = server.url(tilesAt + QStringLiteral("/huge.png"));
    for (const QUrl &url : {good, moved, huge})
        tiles.request(url);
    // The three tiles are fetched together, and none is judged until the loader has no request
    // open.
    waitFor([&] { return tiles.inFlight() == 0; });
    EXPECT_FALSE(tiles.cached(good).isNull());
    EXPECT_FALSE(tiles.hasFailed(good));
    EXPECT_TRUE(tiles.cached(moved).isNull());
    EXPECT_TRUE(tiles.hasFailed(moved));
    EXPECT_TRUE(tiles.cached(huge).isNull());
    EXPECT_TRUE(tiles.hasFailed(huge));
    EXPECT_TRUE(requestsUnder("/tiles/1/").empty());
    for (const auto &request : requestsUnder("/tiles/"))
        EXPECT_EQ(request.header("User-Agent"), QByteArray("tolvic_map (com.mirrowend.tolvicdesktopapp)"));
}

// The bubble is built twice, in the light and the dark palette, from the same row. Each pass has
// to fetch its tiles again and must find the same point, pin and User-Agent.
TEST_F(MediaMessagesTest, TheLocationBubbleShowsTheTilesRoundThePointWithTheMapsUserAgent)
{
    const Message row = addMessage(QStringLiteral("l"), MessageType::myLocation);
    addLocationRow(QStringLiteral("l"), 52.5170365, 13.3888599);
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        // Without the reset the second pass would find the tiles in the cache, send no request,
        // and fail the check for the centre tile.
        MapTileLoader::instance().reset();
        // The server's log keeps growing over both passes, so the pass remembers where its own
        // part begins.
        const std::size_t first = server.requests().size();
        test::QtWarningCapture warnings;
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/LocationMessageBubble.qml"),
                                     {{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}}, QSize(600, 300));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        MapView *map = nullptr;
        waitFor([&] {
            // The map is looked up on each turn of the wait, because the bubble can create it only
            // after the location row has been read.
            for (QQuickItem *item : test::allItems(screen.root())) {
                if (auto *found = qobject_cast<MapView *>(item))
                    map = found;
            }
            // Before the map has worked out its tiles both counts are zero and would compare
            // equal, hence the check for more than zero.
            return map != nullptr && map->wantedTiles() > 0 && map->shownTiles() == map->wantedTiles();
        });
        EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("Tap to expand")));
        // A 200 × 200 view at zoom 13 round Berlin (tile 4400/2686) needs a handful of tiles, all at 13.
        EXPECT_LE(map->wantedTiles(), 4);
        std::set<QByteArray> paths;
        for (std::size_t i = first; i < server.requests().size(); ++i) {
            const test::FakeHttpServer::Request &request = server.requests()[i];
            const QByteArray path = ownPath(request);
            if (!path.startsWith("/tiles/"))
                continue;
            EXPECT_EQ(request.header("User-Agent"), QByteArray("tolvic_map (com.mirrowend.tolvicdesktopapp)"));
            EXPECT_TRUE(path.startsWith("/tiles/13/")) << path.constData();
            paths.insert(path);
        }
        // Longitude 13.3888599 gives (13.3888599 + 180) / 360 * 8192 = 4400.67, so column 4400;
        // the Mercator formula gives about 2686.7 for the latitude. The view reaches 100 pixels
        // each way, so it also touches column 4401 and row 2687, four tiles in all.
        EXPECT_TRUE(paths.count("/tiles/13/4400/2686.png") == 1);
        // The pin sits on the point, at the centre.
        const QPointF pin = map->markerPosition();
        EXPECT_NEAR(pin.x(), 100, 0.5);
        EXPECT_NEAR(pin.y(), 100, 0.5);

        // Dragging or scrolling over the bubble's map does not move it (the release is a tap on
        // the box, which opens the enlarged map).
        test::settle(screen.window());
        // The mouse events go to the window, while the centre is known in the map's own
        // coordinates, so it is converted first.
        const QPoint centre = map->mapToScene(QPointF(100, 100)).toPoint();
        QTest::mousePress(screen.window(), Qt::LeftButton, {}, centre);
        QTest::mouseMove(screen.window(), centre + QPoint(60, 40));
        QTest::mouseRelease(screen.window(), Qt::LeftButton, {}, centre + QPoint(60, 40));
        // Qt counts 120 per wheel notch, so 240 is two notches. The same event zooms the enlarged
        // map by a whole level in a later test.
        QWheelEvent wheel(QPointF(centre), QPointF(centre), QPoint(), QPoint(0, 240), Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(screen.window(), &wheel);
        EXPECT_DOUBLE_EQ(map->latitude(), 52.5170365);
        EXPECT_DOUBLE_EQ(map->zoom(), 13);
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
        // The tap opened the enlarged map, which asks for tiles of its own zoom: they are answered
        // before the next pass counts its requests.
        test::settle(screen.window());
        waitFor([&] { return MapTileLoader::instance().inFlight() == 0; });
    }
    // The palette choice would otherwise stay dark for the tests that follow.
    test::useDarkPalette(std::nullopt);
}

// Latitude 123 is past the pole. The row arrives, but the bubble must fall back to its text
// without building an address from the point.
TEST_F(MediaMessagesTest, APointThatIsNoneShowsUnavailableAndAsksForNoTile)
{
    const Message row = addMessage(QStringLiteral("l"), MessageType::myLocation);
    addLocationRow(QStringLiteral("l"), 123.0, 13.4);
    test::QtWarningCapture warnings;
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/LocationMessageBubble.qml"),
                                 {{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}}, QSize(600, 300));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    waitFor([&] { return test::shows(screen.root(), QStringLiteral("Location message unavailable")); });
    test::drainEvents(30);
    EXPECT_TRUE(requestsUnder("/tiles/").empty());
    EXPECT_FALSE(test::shows(screen.root(), QStringLiteral("Tap to expand")));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// The same map type with interactive set to true. The steps build on each other: the pin's place
// after the drag is the start for the zoom, and that result is the start for the turn.
TEST_F(MediaMessagesTest, TheEnlargedMapMovesZoomsAndTurns)
{
    test::QtWarningCapture warnings;
    test::ScreenUnderTest screen(QByteArray(R"(
        import QtQuick
        import Tolvic.Location
        Item {
            LocationMap { objectName: "map"; width: 900; height: 600; latitude: 52.5170365; longitude: 13.3888599; interactive: true }
        })"),
                                 QSize(900, 600));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    MapView *map = nullptr;
    for (QQuickItem *item : test::allItems(screen.root())) {
        if (auto *found = qobject_cast<MapView *>(item))
            map = found;
    }
    ASSERT_NE(map, nullptr);
    waitFor([&] { return map->wantedTiles() > 0 && map->shownTiles() == map->wantedTiles(); });
    test::settle(screen.window());
    // Read after the map has settled, as the start from which the drag is measured. At zoom 13 the
    // world is 256 * 8192 = 2097152 pixels wide, so 100 pixels are about 0.01717 degrees.
    const double lon = map->longitude();
    QTest::mousePress(screen.window(), Qt::LeftButton, {}, QPoint(450, 300));
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(screen.window(), QPoint(450 + 25 * step, 300));
    QTest::mouseRelease(screen.window(), Qt::LeftButton, {}, QPoint(550, 300));
    // Dragged 100 pixels east: the centre moved west by 100 pixels' worth of longitude at zoom 13.
    EXPECT_NEAR(map->longitude(), lon - 100 * 360.0 / (256 * 8192), 1e-6);
    // The pin belongs to the point and not to the view, so it travels with the map from 450 to
    // 550.
    EXPECT_NEAR(map->markerPosition().x(), 550, 0.5);

    QWheelEvent wheel(QPointF(450, 300), QPointF(450, 300), QPoint(), QPoint(0, 240), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(screen.window(), &wheel);
    EXPECT_DOUBLE_EQ(map->zoom(), 14);
    // The point under the wheel stayed: the pin, 100 pixels right of it, is now 200 pixels right.
    EXPECT_NEAR(map->markerPosition().x(), 650, 0.5);

    map->rotateBy(90);
    // Turned a quarter clockwise: east of the centre is now below it; the pin itself stays upright.
    EXPECT_NEAR(map->markerPosition().x(), 450, 0.5);
    // Relative to the centre (450, 300) the pin was at (200, 0). The quarter turn makes that (0,
    // 200), hence (450, 500).
    EXPECT_NEAR(map->markerPosition().y(), 500, 0.5);
    waitFor([&] { return map->shownTiles() == map->wantedTiles(); });
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

} // namespace
} // namespace tolvic
