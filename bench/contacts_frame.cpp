// The contacts screen with a company of N contacts (first argument, 500 by default): the time
// from opening the "Contacts" route to the first frame that shows its rows, and from one filter
// keystroke to the first frame that shows the narrowed list. Each measured `runs` times (second
// argument, 15 by default) in one window; prints the medians in milliseconds as
// "first_frame_ms filter_ms whole_list_ms" (the last: from opening the route until the model holds
// every contact). bench/README.md compares 5,000 with 500 contacts.
#include "backend/database/tables.h"
#include "backend/service_registry.h"
#include "ui/components/toast_host.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "screen_world.h"
#include "ui_fakes.h"
#include "support/run_task.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace tolvic;

struct NoUpdates : UpdateRepository {
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override { co_return std::nullopt; }
};

QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (item->objectName() == name && item->isVisible())
            return item;
        pending += item->childItems();
    }
    return nullptr;
}

QObject *contactsViewModel(QQuickWindow *window)
{
    QQuickItem *list = findItem(window->contentItem(), QStringLiteral("contactList"));
    return list ? list->property("viewModel").value<QObject *>() : nullptr;
}

// The rows the contacts list's model holds; -1 while the list is not on screen.
int shownRows(QQuickWindow *window)
{
    QObject *viewModel = contactsViewModel(window);
    auto *model = viewModel ? viewModel->property("model").value<QAbstractItemModel *>() : nullptr;
    return model ? model->rowCount() : -1;
}

// Whether the whole list is in: loaded, and the model holds at least `rows` rows.
bool wholeListShown(QQuickWindow *window, int rows)
{
    QObject *viewModel = contactsViewModel(window);
    return viewModel && !viewModel->property("isLoading").toBool() && shownRows(window) >= rows;
}

// Whether the contact list draws rows (tiles made for its rows) and every one of them passes
// `test` (its full name).
bool tilesShow(QQuickWindow *window, const std::function<bool(const QString &)> &test)
{
    QQuickItem *list = findItem(window->contentItem(), QStringLiteral("contactList"));
    if (!list)
        return false;
    int tiles = 0;
    QList<QQuickItem *> pending{list};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (!item->isVisible())
            continue;
        if (item->objectName() == QLatin1String("userTile")) {
            if (!test(item->property("fullName").toString()))
                return false;
            ++tiles;
            continue;
        }
        pending += item->childItems();
    }
    return tiles > 0;
}

// Milliseconds from `act` to the swap of the first frame whose scene was taken while `done` held
// (checked as each frame's scene is synchronised: the items are then those drawn).
double timeToFrame(QQuickWindow *window, const std::function<void()> &act, const std::function<bool()> &done)
{
    QEventLoop loop;
    QElapsedTimer timer;
    std::atomic<bool> synced{false};
    std::atomic<bool> finished{false};
    std::atomic<qint64> elapsedNs{-1};
    const QMetaObject::Connection syncs = QObject::connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [&] {
            if (!synced && done())
                synced = true;
        },
        Qt::DirectConnection);
    const QMetaObject::Connection frames = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            if (synced && !finished.exchange(true)) {
                elapsedNs = timer.nsecsElapsed();
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            }
        },
        Qt::DirectConnection);
    // Frames keep coming while something changes; a still window is asked for one now and then.
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, window, &QQuickWindow::update);
    poke.start(5);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    timer.start();
    act();
    loop.exec();
    QObject::disconnect(syncs);
    QObject::disconnect(frames);
    // No frame may still be checking `done` once this returns.
    finished = true;
    return elapsedNs < 0 ? -1 : static_cast<double>(elapsedNs) / 1e6;
}

// Runs the event loop until `done` holds (checked every millisecond); the milliseconds since
// `since` started then, -1 after a minute.
double waitUntil(const QElapsedTimer &since, const std::function<bool()> &done)
{
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        if (limit.elapsed() > 60000)
            return -1;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return static_cast<double>(since.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int contacts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

    test::ScreenWorld world;
    // One transaction for all, as a full sync stores them: "GivenNNNNN Xfamily", added contacts.
    {
        std::function<int(SqlExecutor &)> body = [contacts](SqlExecutor &ex) {
            for (int i = 1; i <= contacts; ++i) {
                const QString id = QStringLiteral("u%1").arg(i);
                ex.upsert(UsersCompanion::insert(id, QStringLiteral("Given%1").arg(i, 5, 10, QChar(u'0')),
                                                 QChar(u'A' + i % 26) + QStringLiteral("family"), id + QStringLiteral("@bench.test"),
                                                 ContactStatus::added));
            }
            return contacts;
        };
        test::runSync(world.session.database->transaction(body));
    }

    auto &registry = ServiceRegistry::instance();
    registry.put<AuthRepository>(std::make_shared<test::FakeAuthRepository>());
    ManualClock clock;
    registry.put<UpdateViewModel>(
        std::make_shared<UpdateViewModel>(std::make_shared<NoUpdates>(), clock,
                                          UpdateViewModel::DismissedVersionStore{[] { return std::optional<QString>(); }, [](QString) {}}));
    RootView view = startRootView(AppRoute::login, true);
    if (!view.window)
        return 1;
    view.window->resize(1280, 720);
    AppRouter &router = *view.router;

    std::vector<double> firstFrames;
    std::vector<double> wholeLists;
    std::vector<double> filters;
    const auto anyRow = [](const QString &) { return true; };
    const auto narrowed = [](const QString &name) { return name.contains(QStringLiteral("Given0001"), Qt::CaseInsensitive); };
    for (int run = 0; run < runs; ++run) {
        router.replaceAll(QStringLiteral("/messages"));
        settle(100);
        QElapsedTimer opened;
        opened.start();
        firstFrames.push_back(timeToFrame(
            view.window, [&] { router.replaceAll(QStringLiteral("/contacts")); }, [&] { return tilesShow(view.window, anyRow); }));
        // The signed-in user's own row comes on top of the contacts.
        wholeLists.push_back(waitUntil(opened, [&] { return wholeListShown(view.window, contacts); }));
        if (wholeLists.back() < 0) {
            std::fprintf(stderr, "the list shows %d of %d contacts\n", shownRows(view.window), contacts);
            return 1;
        }
        settle(20);
        QObject *viewModel = router.viewModelAt(0);
        // "Given0001" matches ten (or fewer) contacts at both sizes.
        filters.push_back(timeToFrame(
            view.window, [&] { QMetaObject::invokeMethod(viewModel, "searchQueryUpdated", Q_ARG(QString, QStringLiteral("Given0001"))); },
            [&] {
                const int rows = shownRows(view.window);
                return rows > 0 && rows < contacts && tilesShow(view.window, narrowed);
            }));
    }
    std::printf("%.2f %.2f %.2f\n", median(firstFrames), median(filters), median(wholeLists));
    std::fflush(stdout);
    view.engine.reset();
    return 0;
}
