// The contacts screen with a company of N contacts (first argument, 500 by default): the time
// from opening the "Contacts" route to the first frame that shows its rows, and from one filter
// keystroke to the first frame that shows the narrowed list. Each measured `runs` times (second
// argument, 15 by default) in one window; prints the medians in milliseconds as
// "first_frame_ms filter_ms". bench/README.md compares 5,000 with 500 contacts.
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

// The rows the contacts list's model holds; -1 while the list is not on screen.
int shownRows(QQuickWindow *window)
{
    QQuickItem *list = findItem(window->contentItem(), QStringLiteral("contactList"));
    if (!list)
        return -1;
    auto *viewModel = list->property("viewModel").value<QObject *>();
    auto *model = viewModel ? viewModel->property("model").value<QAbstractItemModel *>() : nullptr;
    if (!model || viewModel->property("isLoading").toBool())
        return -1;
    return model->rowCount();
}

// Milliseconds from `act` to the first frame swapped once `done` holds (checked after each frame).
double timeToFrame(QQuickWindow *window, const std::function<void()> &act, const std::function<bool()> &done)
{
    QEventLoop loop;
    QElapsedTimer timer;
    double elapsed = -1;
    const QMetaObject::Connection frames = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
        if (elapsed < 0 && done()) {
            elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            loop.quit();
        }
    }, Qt::QueuedConnection);
    // Frames keep coming while something changes; a still window is asked for one now and then.
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, window, &QQuickWindow::update);
    poke.start(5);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    timer.start();
    act();
    loop.exec();
    QObject::disconnect(frames);
    return elapsed;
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
    registry.put<UpdateViewModel>(std::make_shared<UpdateViewModel>(
        std::make_shared<NoUpdates>(), clock,
        UpdateViewModel::DismissedVersionStore{[] { return std::optional<QString>(); }, [](QString) {}}));
    RootView view = startRootView(AppRoute::login, true);
    if (!view.window)
        return 1;
    view.window->resize(1280, 720);
    AppRouter &router = *view.router;

    std::vector<double> firstFrames;
    std::vector<double> filters;
    for (int run = 0; run < runs; ++run) {
        router.replaceAll(QStringLiteral("/messages"));
        settle(100);
        firstFrames.push_back(timeToFrame(
            view.window, [&] { router.replaceAll(QStringLiteral("/contacts")); }, [&] { return shownRows(view.window) > 0; }));
        // The signed-in user's own row comes on top of the contacts.
        if (shownRows(view.window) < contacts) {
            std::fprintf(stderr, "the list shows %d of %d contacts\n", shownRows(view.window), contacts);
            return 1;
        }
        QObject *contactsViewModel = router.viewModelAt(0);
        // "Given0001" matches ten (or fewer) contacts at both sizes.
        filters.push_back(timeToFrame(
            view.window,
            [&] { QMetaObject::invokeMethod(contactsViewModel, "searchQueryUpdated", Q_ARG(QString, QStringLiteral("Given0001"))); },
            [&] { const int rows = shownRows(view.window); return rows > 0 && rows < contacts; }));
    }
    std::printf("%.2f %.2f\n", median(firstFrames), median(filters));
    std::fflush(stdout);
    view.engine.reset();
    return 0;
}
