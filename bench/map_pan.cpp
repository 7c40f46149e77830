// The map while it is panned against the same map standing still: a 900 x 600 interactive map
// (the enlarged location's size) at zoom 13, its tiles served by a loopback HTTP server and all in
// the cache before measuring. Each frame either moves the map by (3, 1) pixels or leaves it; the
// frame time is the time between two presented frames, driven as fast as the window renders.
// Rounds alternate (still, panning, still, panning, ...), each of FRAMES frames (first argument,
// 300) and ROUNDS of each kind (second argument, 5); each panning round starts from the same
// point. Prints one line per pair of rounds and then "static_p95_ms panning_p95_ms ratio" over
// all frames of each kind. Needs a display (bench/README.md: xvfb-run).
#include "support/fake_http_server.h"
#include "ui/location/map_tile_loader.h"
#include "ui/location/map_view.h"
#include "ui/screens.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace tolvic;

QByteArray tilePng(int z, int x, int y)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((z * 37 + x * 11 + y * 5) % 360, 60, 235));
    QPainter painter(&image);
    painter.setPen(QColor(150, 150, 150));
    for (int i = 0; i < 256; i += 32) {
        painter.drawLine(i, 0, i, 255);
        painter.drawLine(0, i, 255, i);
    }
    painter.drawText(QRect(0, 0, 256, 256), Qt::AlignCenter, QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

double percentile95(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(values.size() * 0.95))];
}

// FRAMES frame times in milliseconds; `each` runs before each frame is asked for.
std::vector<double> measure(QQuickView &view, int frames, const std::function<void()> &each)
{
    std::vector<double> times;
    QElapsedTimer clock;
    bool started = false;
    QMetaObject::Connection swapped = QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
        if (started)
            times.push_back(clock.nsecsElapsed() / 1e6);
        started = true;
        clock.restart();
        if (int(times.size()) < frames) {
            each();
            view.update();
        }
    });
    each();
    view.update();
    waitUntil([&] { return int(times.size()) >= frames; }, 600000);
    QObject::disconnect(swapped);
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    prepareScreens();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(50, std::atoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    test::FakeHttpServer server;
    server.setHandler([](const test::FakeHttpServer::Request &request) {
        static const QRegularExpression tile(QStringLiteral("^/tiles/(\\d+)/(\\d+)/(\\d+)\\.png$"));
        const auto m = tile.match(QString::fromUtf8(request.path));
        test::FakeHttpServer::Response response;
        if (!m.hasMatch()) {
            response.status = 404;
            return response;
        }
        response.body = tilePng(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        response.headers = {{"Content-Type", "image/png"}};
        return response;
    });

    QQuickView view;
    addScreenImportPaths(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(Qt::white);
    view.resize(900, 600);
    view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvic/Location/LocationMap.qml")));
    QQuickItem *root = view.rootObject();
    if (!root) {
        std::fprintf(stderr, "the map did not load\n");
        return 1;
    }
    root->setProperty("latitude", 52.5170365);
    root->setProperty("longitude", 13.3888599);
    root->setProperty("interactive", true);
    root->setProperty("tileBaseUrl", server.url(QStringLiteral("/tiles")).toString());
    auto *map = root->property("view").value<MapView *>();
    view.show();

    // Every tile of the panned stretch into the cache (and into textures) before measuring.
    const auto allShown = [map] { return map->wantedTiles() > 0 && map->shownTiles() == map->wantedTiles(); };
    if (!waitUntil(allShown, 60000)) {
        std::fprintf(stderr, "the tiles did not arrive\n");
        return 1;
    }
    for (int step = 0; step < frames; step += 20) {
        map->panBy(-60, -20);
        waitUntil(allShown, 60000);
    }
    map->moveTo(52.5170365, 13.3888599, 13);
    waitUntil(allShown, 60000);

    std::vector<double> allStill;
    std::vector<double> allPanning;
    for (int round = 0; round < rounds; ++round) {
        map->moveTo(52.5170365, 13.3888599, 13);
        const std::vector<double> still = measure(view, frames, [] {});
        map->moveTo(52.5170365, 13.3888599, 13);
        const std::vector<double> panning = measure(view, frames, [map] { map->panBy(-3, -1); });
        const double a = percentile95(still);
        const double b = percentile95(panning);
        std::printf("round %d: static_p95_ms %.3f panning_p95_ms %.3f ratio %.2f\n", round + 1, a, b, b / a);
        std::fflush(stdout);
        allStill.insert(allStill.end(), still.begin(), still.end());
        allPanning.insert(allPanning.end(), panning.begin(), panning.end());
    }
    const double a = percentile95(allStill);
    const double b = percentile95(allPanning);
    std::printf("%.3f %.3f %.2f\n", a, b, b / a);
    return 0;
}
