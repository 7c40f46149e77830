// The messages screen in its real window (the root view on "/messages", a signed-in user's
// database in a temporary directory), under Xvfb. One measurement per run, chosen by the first
// argument; bench/messages_screen.sh runs them and prints the ratios.
//
//   open <messages>     a conversation of that many messages: milliseconds from the click on its
//                       tile to the first frame that shows its messages (median of 7), then from
//                       the commit of one incoming message to the frame that shows it, wall clock
//                       and the UI thread's CPU time (median of 20); "commit" is the part of the
//                       wall clock until the write itself has returned (its disk sync included)
//   list <conversations> that many conversations: commit of a new message to the oldest one until
//                       the frame that shows it on top of the list (median of 20), wall clock,
//                       the write's own part of it and the UI thread's CPU time
//   scroll live|static  95th percentile of the frame time while the list of a 10,000-message
//                       conversation scrolls back 30 pixels a frame for 300 frames; "static" shows
//                       the same list with the same delegates over a fixed copy of its entries
//   pending <rows>      ten messages of mine, that many of them still "Sending" (the rest
//                       delivered), in the open conversation: the whole program's CPU time over ten
//                       seconds of an untouched screen, as a share of one core
//   gif near|none       a conversation whose oldest message is a GIF (near) or a line of text (none),
//                       scrolled so that this message lies just above the list's upper edge (its
//                       row made, in the list's cache, nothing of it shown): the whole program's CPU
//                       time over ten seconds of the untouched screen (the cursor's blink off), as
//                       a share of one core, and the frames drawn
//   memory idle|open <messages>  RSS and PSS once the screen has settled, with a conversation of
//                       that many messages stored: signed in with no conversation open, or showing
//                       that conversation (opened with its tile once the list has loaded); idle
//                       also lists what the memory is spent on (largest mappings by PSS)
#include "backend/service_registry.h"
#include "screen_world.h"
#include "screen_probe.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "backend/service_endpoints.h"
#include "ui/media/gif_view.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/conversation/message_list_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <functional>
#include <vector>

namespace {

using namespace tolvic;
using Seeded = test::ScreenWorld::SeededMessage;

const QString kBig = QStringLiteral("c-big");

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

using screen_probe::allItems;
using screen_probe::click;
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

// Runs the event loop until a frame is swapped after `ready` first holds. (With the threaded
// render loop the swap is reported from the render thread, queued: the state outlives the call.)
void waitForFrameShowing(QQuickWindow *window, const std::function<bool()> &ready)
{
    struct State {
        bool armed = false;
        bool shown = false;
    };
    auto state = std::make_shared<State>();
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [state] {
        if (state->armed)
            state->shown = true;
    });
    waitFor([&] {
        if (!state->armed && ready()) {
            state->armed = true;
            window->requestUpdate();
        }
        return state->shown;
    });
    QObject::disconnect(connection);
}

struct Screen {
    RootView view;
    ConversationsViewModel *model = nullptr;
};

Screen openMessagesScreen()
{
    Screen screen;
    // The user of the run has no face enrolled: the enrolment gate would cover the screen.
    screen.view = startRootView(AppRoute::messages, true, false);
    if (!screen.view.window)
        std::exit(1);
    screen.view.window->resize(1280, 720);
    screen.model = qobject_cast<ConversationsViewModel *>(screen.view.router->viewModelAt(0));
    return screen;
}

// One conversation of `count` messages from Ann and me (a text each, a tenth of them read by
// me), newest a minute ago, and `others` small conversations besides.
void fillConversation(test::ScreenWorld &world, int count, int others)
{
    const QString me = test::ScreenWorld::kMe;
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QDateTime now = world.clock.nowUtc();
    world.addConversation(kBig, ConversationType::oneToOne, std::nullopt, {me, QStringLiteral("ann")}, now.addDays(-400));
    std::vector<Seeded> seededMessages;
    seededMessages.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("b%1").arg(i);
        seeded.conversationId = kBig;
        seeded.senderId = i % 3 == 0 ? me : QStringLiteral("ann");
        seeded.createdAt = now.addSecs(-60 - qint64(count - i) * 120);
        seeded.text =
            QStringLiteral("Message number %1 of the long conversation, long enough to wrap now and then in a narrow pane").arg(i);
        seeded.sentReadReceipt = true;
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    world.rows(Query(
        QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) "
                       "SELECT id || '-mine', id, 'me', 'my-device', 1, created_at, created_at FROM message WHERE sender_id != 'me'")));
    for (int c = 0; c < others; ++c) {
        const QString id = QStringLiteral("u%1").arg(c);
        world.addUser(id, QStringLiteral("User"), QString::number(c));
        world.addConversation(QStringLiteral("c-") + id, ConversationType::oneToOne, std::nullopt, {me, id}, now.addDays(-300));
        Seeded seeded;
        seeded.id = QStringLiteral("o%1").arg(c);
        seeded.conversationId = QStringLiteral("c-") + id;
        seeded.senderId = id;
        seeded.createdAt = now.addDays(-300).addSecs(c);
        seeded.text = QStringLiteral("hello");
        world.addMessage(seeded);
    }
}

QCoro::Task<> receive(std::shared_ptr<Database> database, Seeded seeded)
{
    const QString id = seeded.id;
    const QString conversation = seeded.conversationId;
    const Timestamp at = Timestamp::fromMillisecondsSinceEpoch(seeded.createdAt.toMSecsSinceEpoch());
    const QString text = seeded.text;
    const QString sender = seeded.senderId;
    co_await database->transaction([=](SqlExecutor &ex) {
        MessagesCompanion row = MessagesCompanion::insert(id, sender, sender + QStringLiteral("-device"), conversation, false,
                                                          MessageChannel::tolvicOff, MessageType::text);
        row.createdAt = at;
        row.updatedAt = at;
        ex.insert(row);
        ex.insert(TextMessagesCompanion::insert(id, text));
        ConversationsCompanion touched;
        touched.updatedAt = at;
        ex.update(touched, Query(QStringLiteral("id = ?"), conversation));
    });
}

QQuickItem *messageListView(QQuickWindow *window)
{
    return named(window, QStringLiteral("messageList"));
}

bool listShows(QQuickWindow *window, const QString &messageId)
{
    QQuickItem *list = messageListView(window);
    if (!list)
        return false;
    auto *model = qobject_cast<MessageSectionsModel *>(list->property("model").value<QObject *>());
    if (!model || model->rowCount() == 0 || model->sections().front().row.id != messageId)
        return false;
    QQuickItem *first = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
    return first != nullptr;
}

// The big conversation's tile once the list shows it loaded.
QQuickItem *loadedBigTile(QQuickWindow *window)
{
    return findItem(window, [](QQuickItem *item) {
        return item->objectName() == QLatin1String("conversationTile") && item->property("conversationId").toString() == kBig
               && item->property("stateKind").toInt() == 2;
    });
}

int runOpen(int count)
{
    test::ScreenWorld world;
    fillConversation(world, count, 20);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    const auto bigTile = [&] { return loadedBigTile(window); };
    waitFor([&] { return bigTile() != nullptr; });
    settle(500);
    const QString newest = QStringLiteral("b%1").arg(count - 1);
    std::vector<double> opens;
    for (int round = 0; round < 8; ++round) {
        screen.model->unselectConversation();
        waitFor([&] { return messageListView(window) == nullptr; });
        settle(300);
        QElapsedTimer timer;
        timer.start();
        click(window, bigTile());
        waitForFrameShowing(window, [&] { return listShows(window, newest); });
        if (round > 0)
            opens.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("open_ms %.2f\n", median(opens));

    settle(1000);
    std::vector<double> walls, commits, cpus;
    for (int round = 0; round < 21; ++round) {
        Seeded seeded;
        seeded.id = QStringLiteral("in%1").arg(round);
        seeded.conversationId = kBig;
        seeded.senderId = QStringLiteral("ann");
        seeded.createdAt = world.clock.nowUtc().addSecs(round);
        seeded.text = QStringLiteral("A new message %1").arg(round);
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = threadCpuMs();
        test::runSync(receive(world.session.database, seeded));
        const double committed = double(timer.nsecsElapsed()) / 1e6;
        waitForFrameShowing(window, [&] { return listShows(window, seeded.id); });
        if (round > 0) {
            walls.push_back(double(timer.nsecsElapsed()) / 1e6);
            commits.push_back(committed);
            cpus.push_back(threadCpuMs() - cpu0);
        }
        settle(200);
    }
    std::printf("incoming_wall_ms %.2f\nincoming_commit_ms %.2f\nincoming_ui_cpu_ms %.2f\n", median(walls), median(commits), median(cpus));
    screen.view.engine.reset();
    return 0;
}

int runList(int conversations)
{
    test::ScreenWorld world;
    const QString me = test::ScreenWorld::kMe;
    const QDateTime start = world.clock.nowUtc().addDays(-30);
    std::vector<Seeded> seededMessages;
    for (int c = 0; c < conversations; ++c) {
        const QString user = QStringLiteral("u%1").arg(c);
        world.addUser(user, QStringLiteral("User"), QString::number(c));
        world.addConversation(QStringLiteral("c%1").arg(c), ConversationType::oneToOne, std::nullopt, {me, user}, start);
        Seeded seeded;
        seeded.id = QStringLiteral("m%1").arg(c);
        seeded.conversationId = QStringLiteral("c%1").arg(c);
        seeded.senderId = user;
        seeded.createdAt = start.addSecs(c * 60);
        seeded.text = QStringLiteral("hello");
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    QQuickItem *list = nullptr;
    waitFor([&] {
        list = named(window, QStringLiteral("conversationList"));
        return list && list->property("count").toInt() > 0;
    });
    settle(1000);
    auto *model = qobject_cast<QAbstractItemModel *>(list->property("model").value<QObject *>());
    std::vector<double> walls, commits, cpus;
    for (int round = 0; round < 21; ++round) {
        // The conversation at the bottom of the list: the oldest one.
        const QString target = QStringLiteral("c%1").arg(round);
        Seeded seeded;
        seeded.id = QStringLiteral("n%1").arg(round);
        seeded.conversationId = target;
        seeded.senderId = QStringLiteral("u%1").arg(round);
        seeded.createdAt = world.clock.nowUtc().addSecs(round);
        seeded.text = QStringLiteral("news");
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = threadCpuMs();
        test::runSync(receive(world.session.database, seeded));
        const double committed = double(timer.nsecsElapsed()) / 1e6;
        waitForFrameShowing(window,
                            [&] { return model->rowCount() > 0 && model->index(0, 0).data(Qt::UserRole + 1).toString() == target; });
        if (round > 0) {
            walls.push_back(double(timer.nsecsElapsed()) / 1e6);
            commits.push_back(committed);
            cpus.push_back(threadCpuMs() - cpu0);
        }
        settle(200);
    }
    std::printf("reorder_wall_ms %.2f\nreorder_commit_ms %.2f\nreorder_ui_cpu_ms %.2f\n", median(walls), median(commits), median(cpus));
    screen.view.engine.reset();
    return 0;
}

// The message list's entries as they are, frozen: the same roles, no live query behind them.
class FrozenSections : public QAbstractListModel {
public:
    explicit FrozenSections(const QAbstractItemModel &source)
    {
        m_roles = source.roleNames();
        for (int row = 0; row < source.rowCount(); ++row) {
            QMap<int, QVariant> values;
            for (auto it = m_roles.begin(); it != m_roles.end(); ++it)
                values.insert(it.key(), source.index(row, 0).data(it.key()));
            m_rows.push_back(values);
        }
    }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override { return m_rows[std::size_t(index.row())].value(role); }
    QHash<int, QByteArray> roleNames() const override { return m_roles; }

private:
    QHash<int, QByteArray> m_roles;
    std::vector<QMap<int, QVariant>> m_rows;
};

int runScroll(bool frozen)
{
    test::ScreenWorld world;
    fillConversation(world, 10000, 5);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    screen.model->selectConversation(kBig);
    waitForFrameShowing(window, [&] { return listShows(window, QStringLiteral("b9999")); });
    QQuickItem *list = messageListView(window);
    std::unique_ptr<FrozenSections> frozenModel;
    if (frozen) {
        // The same entries the live list will have loaded by the end of the run, fixed.
        auto *viewModel = list->parentItem()->property("viewModel").value<MessageListViewModel *>();
        viewModel->loadOlder();
        waitFor([&] { return !viewModel->model()->isUpdating() && viewModel->model()->rowCount() > MessageListViewModel::kPageSize + 50; });
        frozenModel = std::make_unique<FrozenSections>(*viewModel->model());
        list->setProperty("model", QVariant::fromValue(static_cast<QObject *>(frozenModel.get())));
        list->setProperty("contentY", list->property("originY").toReal() + list->property("contentHeight").toReal() - list->height());
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    }
    settle(1500);
    std::vector<double> frames;
    QElapsedTimer timer;
    int step = 0;
    bool done = false;
    const auto next = [&] {
        list->setProperty("contentY", list->property("contentY").toReal() - 30);
        timer.restart();
        window->requestUpdate();
    };
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (done || !timer.isValid())
            return;
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (++step >= 300) {
            done = true;
            return;
        }
        QTimer::singleShot(0, window, next);
    });
    next();
    waitFor([&] { return done; });
    std::printf("scroll_p95_ms %.2f\nscroll_median_ms %.2f\nentries_loaded %d\n", percentile(frames, 0.95), median(frames),
                list->property("count").toInt());
    screen.view.engine.reset();
    return 0;
}

struct Memory {
    long rssKb = 0;
    long pssKb = 0;
};

Memory readMemory()
{
    Memory memory;
    QFile file(QStringLiteral("/proc/self/smaps_rollup"));
    if (!file.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "Rss:")
            memory.rssKb = parts[1].toLong();
        else if (parts[0] == "Pss:")
            memory.pssKb = parts[1].toLong();
    }
    return memory;
}

void printLargestMappings(int count)
{
    QFile file(QStringLiteral("/proc/self/smaps"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    QMap<QString, long> pssByName;
    QString current;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QByteArray line = raw.simplified();
        const QList<QByteArray> parts = line.split(' ');
        if (parts.isEmpty())
            continue;
        if (parts[0].contains('-') && parts.size() >= 5) {
            current = parts.size() >= 6 ? QString::fromLocal8Bit(parts.mid(5).join(' ')) : QStringLiteral("[anonymous]");
            if (current.startsWith(QLatin1Char('/')))
                current = current.section(QLatin1Char('/'), -1);
        } else if (parts[0] == "Pss:") {
            pssByName[current] += parts[1].toLong();
        }
    }
    std::vector<std::pair<long, QString>> sorted;
    for (auto it = pssByName.begin(); it != pssByName.end(); ++it)
        sorted.emplace_back(it.value(), it.key());
    std::sort(sorted.rbegin(), sorted.rend());
    for (int i = 0; i < count && i < int(sorted.size()); ++i)
        std::printf("  %7ld kB  %s\n", sorted[std::size_t(i)].first, qPrintable(sorted[std::size_t(i)].second));
}

int runMemory(bool open, int count)
{
    // Both runs hold the same conversations; only showing the large one differs. What making them
    // took from the heap goes back first, so that it counts in neither run.
    test::ScreenWorld world;
    fillConversation(world, count, 20);
    malloc_trim(0);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    // Both start from the loaded list, as a user does who opens a conversation with its tile.
    // (Selected before the list has loaded, the opening's reads delay the list's, and its loading
    // indicator draws frames that only this run would pay for: the style's indicator uploads each
    // frame as a texture, and the first such texture makes the renderer's texture atlas, 8 MiB at
    // this window size, which stays.)
    const auto bigTile = [&] { return loadedBigTile(window); };
    waitFor([&] { return bigTile() != nullptr; });
    settle(500);
    if (open) {
        click(window, bigTile());
        waitForFrameShowing(window, [&] { return listShows(window, QStringLiteral("b%1").arg(count - 1)); });
    }
    settle(3000);
    const Memory memory = readMemory();
    std::printf("rss_kb %ld\npss_kb %ld\n", memory.rssKb, memory.pssKb);
    if (!open || std::getenv("TOLVIC_ALL_MAPPINGS"))
        printLargestMappings(std::getenv("TOLVIC_ALL_MAPPINGS") ? 1000 : 40);
    screen.view.engine.reset();
    return 0;
}

} // namespace

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Ten messages of mine in the open conversation, `pending` of them still waiting to be sent (their
// recipient rows idle, as while there is no network) and the rest delivered: the whole program's
// CPU time (every thread, the render thread too) over ten seconds once the screen has settled.
int runPending(int pending)
{
    test::ScreenWorld world;
    const QString me = test::ScreenWorld::kMe;
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QDateTime now = world.clock.nowUtc();
    world.addConversation(kBig, ConversationType::oneToOne, std::nullopt, {me, QStringLiteral("ann")}, now.addDays(-1));
    std::vector<Seeded> seededMessages;
    for (int i = 0; i < 10; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("p%1").arg(i);
        seeded.conversationId = kBig;
        seeded.senderId = me;
        seeded.createdAt = now.addSecs(-600 + i * 30);
        seeded.text = QStringLiteral("Written while away, number %1").arg(i);
        const bool waiting = i >= 10 - pending;
        seeded.recipients = {{QStringLiteral("ann"), waiting ? MessageRecipientStatus::idle : MessageRecipientStatus::delivered}};
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    QQuickItem *tile = nullptr;
    waitFor([&] {
        tile = findItem(window, [](QQuickItem *item) {
            return item->objectName() == QLatin1String("conversationTile") && item->property("conversationId").toString() == kBig;
        });
        return tile != nullptr;
    });
    click(window, tile);
    waitForFrameShowing(window, [&] { return listShows(window, QStringLiteral("p9")); });
    const auto sendingShown = [&] {
        int shown = 0;
        for (QQuickItem *item : allItems(window->contentItem()))
            shown += item->objectName() == QLatin1String("sendingRing") && item->isVisible() ? 1 : 0;
        return shown;
    };
    waitFor([&] { return sendingShown() == pending; });
    // Ten seconds untouched, as opened (the composer holds the focus, its cursor blinking), then ten
    // more with the cursor still.
    int frames = 0;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
    const auto measure = [&](const char *name) {
        settle(2000);
        frames = 0;
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = processCpuMs();
        settle(10000);
        const double cpuMs = processCpuMs() - cpu0;
        std::printf("%s_process_cpu_percent %.2f\n%s_frames_per_second %.1f\n", name, 100.0 * cpuMs / double(wall.elapsed()), name,
                    1000.0 * frames / double(wall.elapsed()));
    };
    measure("composer_focused");
    // The same with the cursor's blinking turned off (a desktop setting): what is left is the rows'.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    measure("cursor_still");
    std::printf("sending_rows %d\n", sendingShown());
    screen.view.engine.reset();
    return 0;
}

// The oldest message a GIF (or a line of text), eight lines of mine after it; that message is placed
// 20 pixels above the list's upper edge and the whole program's CPU time is read over ten seconds.
int runGif(bool withGif)
{
    QFile fixture(QStringLiteral(TOLVIC_SOURCE_DIR "/testing/server/fixtures/gifs/tolvicSpinner01.gif"));
    if (!fixture.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no fixture GIF\n");
        return 1;
    }
    const QByteArray gifBytes = fixture.readAll();
    test::FakeHttpServer server;
    server.setHandler([&](const test::FakeHttpServer::Request &) {
        test::FakeHttpServer::Response response;
        response.body = gifBytes;
        response.headers = {{"Content-Type", "image/gif"}};
        return response;
    });
    test::ScreenWorld world;
    // After the world, which registers the services' addresses of its own.
    ServiceEndpoints endpoints;
    endpoints.gifMediaBaseUrl = server.url(QStringLiteral("/gifs")).toString();
    ServiceRegistry::instance().put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));
    const QString me = test::ScreenWorld::kMe;
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QDateTime now = world.clock.nowUtc();
    world.addConversation(kBig, ConversationType::oneToOne, std::nullopt, {me, QStringLiteral("ann")}, now.addDays(-1));
    std::vector<Seeded> seededMessages;
    Seeded first;
    first.id = QStringLiteral("first");
    first.conversationId = kBig;
    first.senderId = QStringLiteral("ann");
    first.createdAt = now.addSecs(-900);
    if (withGif)
        first.type = MessageType::giphy;
    else
        first.text = QStringLiteral("A line where the GIF would be");
    seededMessages.push_back(first);
    for (int i = 0; i < 8; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("p%1").arg(i);
        seeded.conversationId = kBig;
        seeded.senderId = me;
        seeded.createdAt = now.addSecs(-600 + i * 30);
        seeded.text = QStringLiteral("Line number %1").arg(i);
        seeded.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::delivered}};
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    if (withGif)
        test::runSync(
            world.session.database->insert(GiphyMessagesCompanion::insert(QStringLiteral("first"), QStringLiteral("tolvicSpinner01"))));

    QGuiApplication::styleHints()->setCursorFlashTime(0);
    Screen screen = openMessagesScreen();
    QQuickWindow *window = screen.view.window;
    QQuickItem *tile = nullptr;
    waitFor([&] {
        tile = findItem(window, [](QQuickItem *item) {
            return item->objectName() == QLatin1String("conversationTile") && item->property("conversationId").toString() == kBig;
        });
        return tile != nullptr;
    });
    click(window, tile);
    waitForFrameShowing(window, [&] { return listShows(window, QStringLiteral("p7")); });
    QQuickItem *list = messageListView(window);
    // The first message's row: the GIF's box, or the line's text.
    const auto firstRow = [&]() -> QQuickItem * {
        return findItem(window, [&](QQuickItem *item) {
            if (withGif)
                return qobject_cast<GifView *>(item) != nullptr && static_cast<GifView *>(item)->status() == GifView::Ready;
            return item->objectName() == QLatin1String("messageText")
                   && item->property("text").toString().startsWith(QLatin1String("A line"));
        });
    };
    waitFor([&] { return firstRow() != nullptr; });
    settle(1000);
    const auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    waitFor([&] {
        QQuickItem *row = firstRow();
        if (!row)
            return false;
        const double shift = (sceneRect(list).top() - 20) - sceneRect(row).bottom();
        list->setProperty("contentY", list->property("contentY").toDouble() - shift);
        settle(200);
        row = firstRow();
        return row && std::abs(sceneRect(row).bottom() - (sceneRect(list).top() - 20)) < 1;
    });
    int frames = 0;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
    settle(2000);
    frames = 0;
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = processCpuMs();
    settle(10000);
    const double cpuMs = processCpuMs() - cpu0;
    std::printf("process_cpu_percent %.2f\nframes_per_second %.1f\nrow_made %d\n", 100.0 * cpuMs / double(wall.elapsed()),
                1000.0 * frames / double(wall.elapsed()), firstRow() != nullptr ? 1 : 0);
    screen.view.engine.reset();
    ServiceRegistry::instance().remove<ServiceEndpoints>();
    return 0;
}

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Each figure on its own line as soon as it is known.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const QByteArray what = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    if (mode == "open")
        return runOpen(what.toInt());
    if (mode == "list")
        return runList(what.toInt());
    if (mode == "scroll")
        return runScroll(what == "static");
    if (mode == "pending")
        return runPending(std::clamp(what.toInt(), 0, 10));
    if (mode == "memory")
        return runMemory(what == "open", argc > 3 ? QByteArray(argv[3]).toInt() : 100000);
    if (mode == "gif")
        return runGif(what == "near");
    std::fprintf(stderr,
                 "usage: messages_screen open N | list N | scroll live|static | memory idle|open N | pending 0..10 | gif near|none\n");
    return 1;
}
