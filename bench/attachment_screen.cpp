// Attachments on the messages screen in its real window (the root view on "/messages", a signed-in
// user's database in a temporary directory), under Xvfb. One measurement per run, chosen by the
// first argument; bench/attachment_screen.sh runs them.
//
//   scroll media|text   a conversation of 1,000 messages, each an image or a video (their
//                       thumbnails and files stored) or, for the comparison, a text: 95th
//                       percentile and median of the frame time while the list scrolls back
//                       100 pixels a frame for 600 frames, and the resident memory at the end
//                       and at its peak
//   pdf <pages>         a PDF of that many pages: milliseconds from the tap on its bubble to the
//                       first frame with a painted page, at the first opening (which also loads
//                       the preview's modules) and again after "Close"; the resident memory
//                       before, with the preview open, after closing, reopened, and its peak
//   voice               a 3-second voice note: milliseconds from the click on its play button to
//                       the player reporting that it plays, the first time (libmpv loads then)
//                       and the median of 9 more, each from a stopped player
//
// The user of the test world has no face enrolled, so the enrolment gate is switched off here; a
// click whose point another item covers ends the run with what covers it.
#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "screen_world.h"
#include "screen_probe.h"
#include "support/run_task.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/media/media_playback_coordinator.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace tolvic;
using Seeded = test::ScreenWorld::SeededMessage;

const QString kConversation = QStringLiteral("c-media");

using screen_probe::allItems;
using screen_probe::findItem;
using screen_probe::median;
using screen_probe::named;
using screen_probe::percentile;
using screen_probe::settle;

void waitFor(const std::function<bool()> &done, int timeoutMs = 60000)
{
    if (!test::processEventsUntil(done, timeoutMs)) {
        std::fprintf(stderr, "timed out\n");
        std::exit(2);
    }
}

// The item a left click at a scene point goes to first: the deepest of the uppermost visible items
// there that take the left button (paint order: higher z above, later siblings above earlier ones;
// a clipping item hides what lies outside it).
QQuickItem *clickTargetAt(QQuickItem *item, QPointF scenePoint)
{
    if (!item->isVisible())
        return nullptr;
    const QPointF local = item->mapFromScene(scenePoint);
    const bool inside = QRectF(0, 0, item->width(), item->height()).contains(local);
    if (item->clip() && !inside)
        return nullptr;
    QList<QQuickItem *> children = item->childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem *a, QQuickItem *b) { return a->z() < b->z(); });
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (QQuickItem *hit = clickTargetAt(*child, scenePoint))
            return hit;
    }
    return inside && (item->acceptedMouseButtons() & Qt::LeftButton) ? item : nullptr;
}

void click(QQuickWindow *window, QQuickItem *item)
{
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // A click lands on the topmost item there: anything else on top (a dialog, a gate, the
    // composer over a row below the list's edge) would take it and nothing would start.
    QQuickItem *top = clickTargetAt(window->contentItem(), at);
    bool onTarget = false;
    for (QQuickItem *up = top; up && !onTarget; up = up->parentItem())
        onTarget = up == item;
    if (!onTarget) {
        std::fprintf(stderr, "the click at %.0f,%.0f would land on %s '%s', not on '%s'\n", at.x(), at.y(),
                     top ? top->metaObject()->className() : "nothing", top ? qPrintable(top->objectName()) : "",
                     qPrintable(item->objectName()));
        std::exit(3);
    }
    QMouseEvent press(QEvent::MouseButtonPress, at, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
}

long memoryKb(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.simplified().split(' ').value(1).toLong();
    }
    return 0;
}

struct Screen {
    RootView view;
    ConversationsViewModel *model = nullptr;
};

Screen openConversation()
{
    Screen screen;
    // The user of the test world has no face enrolled: the enrolment gate would cover the screen
    // and take every click (the screen driver's --skip-face-enrollment does the same).
    screen.view = startRootView(AppRoute::messages, true, false);
    if (!screen.view.window)
        std::exit(1);
    screen.view.window->resize(1280, 720);
    screen.model = qobject_cast<ConversationsViewModel *>(screen.view.router->viewModelAt(0));
    screen.model->selectConversation(kConversation);
    waitFor([&] { return named(screen.view.window, QStringLiteral("messageList")) != nullptr; });
    return screen;
}

QString store(const QString &name, const QByteArray &content)
{
    const QString path = attachmentFilePath(test::ScreenWorld::kMe, name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        std::exit(1);
    file.write(content);
    return path;
}

QString storePicture(const QString &name, QSize size, QColor colour, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawEllipse(QRect(QPoint(0, 0), size).adjusted(20, 20, -20, -20));
    painter.end();
    const QString path = attachmentFilePath(test::ScreenWorld::kMe, name);
    image.save(path, format);
    return path;
}

void addConversation(test::ScreenWorld &world)
{
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    world.addConversation(kConversation, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")},
                          world.clock.nowUtc().addDays(-30));
}

// `count` received messages, newest a minute ago; `attachment(i)` sets message i's attachment row
// (filename, MIME type, stored path, stored thumbnail) or leaves it a text.
void addMessages(test::ScreenWorld &world, int count,
                 const std::function<std::optional<std::tuple<QString, QString, QString, QString>>(int)> &attachment)
{
    const QDateTime now = world.clock.nowUtc();
    std::vector<Seeded> seededMessages;
    std::vector<std::pair<QString, std::tuple<QString, QString, QString, QString>>> rows;
    for (int i = 0; i < count; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("m%1").arg(i);
        seeded.conversationId = kConversation;
        seeded.senderId = QStringLiteral("ann");
        seeded.createdAt = now.addSecs(-60 - qint64(count - i) * 120);
        seeded.sentReadReceipt = true;
        if (auto row = attachment(i)) {
            seeded.type = MessageType::attachment;
            seeded.attachmentLocked = false;
            rows.emplace_back(seeded.id, *row);
        } else {
            seeded.text =
                QStringLiteral("Message number %1 of the long conversation, long enough to wrap now and then in a narrow pane").arg(i);
        }
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    for (const auto &[id, row] : rows) {
        const auto &[filename, mime, path, thumb] = row;
        world.rows(
            Query(QStringLiteral("UPDATE attachment_message SET filename = ?, mime_type = ?, download_status = 1, path = ?, thumb_path = ? "
                                 "WHERE message_id = ?"),
                  {filename, mime, path, thumb.isEmpty() ? SqlValue() : SqlValue(thumb), id}));
    }
}

int runScroll(bool media)
{
    test::ScreenWorld world;
    addConversation(world);
    // Twenty different photos (2400 × 1600, no thumbnail: the list decodes them at display size)
    // and twenty videos with their 400 × 225 thumbnails, alternating.
    QStringList photos, thumbs;
    for (int i = 0; i < 20; ++i) {
        photos << QStringLiteral("photo-%1.jpg").arg(i);
        storePicture(photos.last(), QSize(2400, 1600), QColor::fromHsv(i * 18, 160, 180), "JPG");
        thumbs << QStringLiteral("thumb-%1.jpg").arg(i);
        storePicture(thumbs.last(), QSize(400, 225), QColor::fromHsv(i * 18, 200, 120), "JPG");
        store(QStringLiteral("video-%1.mp4").arg(i), QByteArray(4096, 'v'));
    }
    addMessages(world, 1000, [&](int i) -> std::optional<std::tuple<QString, QString, QString, QString>> {
        if (!media)
            return std::nullopt;
        if (i % 2 == 0)
            return std::make_tuple(QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), photos[(i / 2) % 20], QString());
        return std::make_tuple(QStringLiteral("clip.mp4"), QStringLiteral("video/mp4"), QStringLiteral("video-%1.mp4").arg((i / 2) % 20),
                               thumbs[(i / 2) % 20]);
    });
    Screen screen = openConversation();
    QQuickWindow *window = screen.view.window;
    QQuickItem *list = named(window, QStringLiteral("messageList"));
    waitFor([&] { return list->property("count").toInt() > 0; });
    settle(2000);
    std::vector<double> frames;
    QElapsedTimer timer;
    int step = 0;
    bool done = false;
    const auto next = [&] {
        list->setProperty("contentY", list->property("contentY").toReal() - 100);
        timer.restart();
        window->requestUpdate();
    };
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (done || !timer.isValid())
            return;
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (++step >= 600) {
            done = true;
            return;
        }
        QTimer::singleShot(0, window, next);
    });
    next();
    waitFor([&] { return done; }, 600000);
    settle(1000);
    std::printf("scroll_p95_ms %.2f\nscroll_median_ms %.2f\nentries_loaded %d\nrss_kb %ld\npeak_rss_kb %ld\n", percentile(frames, 0.95),
                median(frames), list->property("count").toInt(), memoryKb("VmRSS:"), memoryKb("VmHWM:"));
    screen.view.engine.reset();
    return 0;
}

int runPdf(int pages)
{
    test::ScreenWorld world;
    addConversation(world);
    {
        QPdfWriter writer(attachmentFilePath(test::ScreenWorld::kMe, QStringLiteral("book.pdf")));
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(11);
        painter.setFont(font);
        for (int page = 1; page <= pages; ++page) {
            if (page > 1)
                writer.newPage();
            for (int line = 0; line < 40; ++line)
                painter.drawText(300, 300 + line * 240,
                                 QStringLiteral("Page %1, line %2: the quick brown fox jumps over the lazy dog.").arg(page).arg(line));
        }
    }
    addMessages(world, 1, [](int) {
        return std::make_optional(
            std::make_tuple(QStringLiteral("book.pdf"), QStringLiteral("application/pdf"), QStringLiteral("book.pdf"), QString()));
    });
    Screen screen = openConversation();
    QQuickWindow *window = screen.view.window;
    QQuickItem *document = nullptr;
    waitFor([&] { return (document = named(window, QStringLiteral("attachmentDocument"))) != nullptr; });
    settle(1500);
    const long before = memoryKb("VmRSS:");
    // From the tap to the first frame that shows a painted page.
    const auto open = [&]() -> std::pair<double, QQuickItem *> {
        QElapsedTimer timer;
        timer.start();
        click(window, document);
        QQuickItem *preview = nullptr;
        waitFor([&] {
            QQuickItem *pagesView = named(window, QStringLiteral("pdfPages"));
            preview = pagesView ? pagesView->parentItem() : nullptr;
            return preview && preview->property("firstPagePainted").toBool();
        });
        bool shown = false;
        const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { shown = true; });
        window->requestUpdate();
        waitFor([&] { return shown; });
        QObject::disconnect(connection);
        return {double(timer.nsecsElapsed()) / 1e6, preview};
    };
    // The first opening loads the preview's QML modules; the second only the document.
    const auto [first, preview] = open();
    const int pageCount = preview->property("pageCount").toInt();
    settle(1000);
    const long opened = memoryKb("VmRSS:");
    click(window, named(window, QStringLiteral("previewClose")));
    waitFor([&] { return named(window, QStringLiteral("pdfPages")) == nullptr; });
    settle(1000);
    const long closed = memoryKb("VmRSS:");
    const double second = open().first;
    settle(1000);
    std::printf("pdf_pages %d\nfirst_page_ms %.1f\nreopen_first_page_ms %.1f\nrss_before_kb %ld\nrss_after_kb %ld\nrss_closed_kb %ld\n"
                "rss_reopened_kb %ld\npeak_rss_kb %ld\n",
                pageCount, first, second, before, opened, closed, memoryKb("VmRSS:"), memoryKb("VmHWM:"));
    screen.view.engine.reset();
    return 0;
}

// A 3-second 440 Hz sine, 16-bit mono WAV.
QByteArray sineWav()
{
    const int rate = 48000;
    const int samples = rate * 3;
    QByteArray data;
    data.resize(samples * 2);
    for (int i = 0; i < samples; ++i) {
        const auto value = qint16(std::lround(8000 * std::sin(2 * M_PI * 440 * i / rate)));
        std::memcpy(data.data() + i * 2, &value, 2);
    }
    QByteArray wav("RIFF");
    const auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    const auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    wav += le32(36 + quint32(data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16);
    wav += "data" + le32(quint32(data.size())) + data;
    return wav;
}

int runVoice()
{
    test::ScreenWorld world;
    addConversation(world);
    store(QStringLiteral("voice.wav"), sineWav());
    addMessages(world, 1, [](int) {
        return std::make_optional(
            std::make_tuple(QStringLiteral("voice.wav"), QStringLiteral("audio/wav"), QStringLiteral("voice.wav"), QString()));
    });
    Screen screen = openConversation();
    QQuickWindow *window = screen.view.window;
    QQuickItem *button = nullptr;
    waitFor([&] { return (button = named(window, QStringLiteral("audioPlayButton"))) != nullptr; });
    settle(1000);
    std::vector<double> starts;
    double firstStart = 0;
    for (int round = 0; round < 10; ++round) {
        QElapsedTimer timer;
        timer.start();
        click(window, button);
        waitFor([] { return MediaPlaybackCoordinator::isAudioPlaying(); });
        // The first play of the session also loads the player's library.
        if (round > 0)
            starts.push_back(double(timer.nsecsElapsed()) / 1e6);
        else
            firstStart = double(timer.nsecsElapsed()) / 1e6;
        // Stopped, so that the next click loads the file again, as the first play of a note does.
        test::runSync(MediaPlaybackCoordinator::stopAudioIfCurrent(MediaPlaybackCoordinator::currentAudioSource()));
        waitFor([] { return !MediaPlaybackCoordinator::isAudioPlaying(); });
        settle(200);
    }
    std::printf("voice_first_start_ms %.1f\nvoice_start_ms %.1f\nvoice_start_max_ms %.1f\n", firstStart, median(starts),
                *std::max_element(starts.begin(), starts.end()));
    screen.view.engine.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const QByteArray what = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    if (mode == "scroll")
        return runScroll(what == "media");
    if (mode == "pdf")
        return runPdf(what.isEmpty() ? 500 : what.toInt());
    if (mode == "voice")
        return runVoice();
    std::fprintf(stderr, "usage: attachment_screen scroll media|text | pdf N | voice\n");
    return 1;
}
