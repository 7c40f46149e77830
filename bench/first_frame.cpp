// Start-up to first frame: "bare" opens a plain Qt Quick window, "app" the application's root
// view on the sign-in screen, both the same way (QGuiApplication, QML engine, window, first
// frame drawn); "program" runs the program's whole start-up (native library, box store,
// preferences, both Olm implementations, services, notifications, picture cache) before the same
// root view, with the program's heap thresholds (configureHeapForLongRun). Prints the
// milliseconds from main() to the first frame. bench/first_frame.sh runs them repeatedly and
// reports the ratios.
//
// With --idle-ms N as the second argument the program stays N ms after its first frame, then
// prints, after the milliseconds, its resident, proportional and private set sizes (KiB, from
// /proc/self/smaps_rollup; the private one does not move with what other processes map) and how
// many shared objects it maps. Built twice: first_frame (all
// modes) and first_frame_bare (TOLVIC_FIRST_FRAME_BARE_ONLY: the bare window only, linking Qt Quick
// alone, so that its memory is a bare window's).
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
#include "backend/assets.h"
#include "backend/async/detached.h"
#include "backend/platform/heap_settings.h"
#include "main/startup.h"
#include "ui/screens.h"
#endif

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// "Rss:", "Pss:" and private pages of smaps_rollup in KiB, and the number of distinct shared
// objects mapped.
void printMemory()
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    long rss = -1;
    long pss = -1;
    long uss = 0;
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts[0] == "Rss:")
                rss = parts[1].toLong();
            else if (parts[0] == "Pss:")
                pss = parts[1].toLong();
            else if (parts[0] == "Private_Clean:" || parts[0] == "Private_Dirty:")
                uss += parts[1].toLong();
        }
    }
    QSet<QByteArray> objects;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const qsizetype slash = line.indexOf('/');
            if (slash >= 0 && line.indexOf(".so", slash) >= 0)
                objects.insert(line.mid(slash));
        }
    }
    std::printf(" %ld %ld %ld %lld", rss, pss, uss, static_cast<long long>(objects.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer timer;
    timer.start();
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
    // The program's heap thresholds, set where the program sets them (host/main.cpp).
    if (argc > 1 && std::strcmp(argv[1], "program") == 0)
        tolvic::configureHeapForLongRun();
#endif
    QGuiApplication app(argc, argv);
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
    const int idleMs = argc > 3 && std::strcmp(argv[2], "--idle-ms") == 0 ? std::atoi(argv[3]) : -1;

    std::unique_ptr<QQmlApplicationEngine> engine;
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
    tolvic::RootView view;
#endif
    QQuickWindow *window = nullptr;
    bool reported = false;
    const auto reportFirstFrame = [&](QQuickWindow *shown) {
        QObject::connect(
            shown, &QQuickWindow::frameSwapped, &app,
            [&] {
                if (reported)
                    return;
                reported = true;
                std::printf("%.2f", static_cast<double>(timer.nsecsElapsed()) / 1e6);
                // Out at once: a reader outside (bench/face_gate_memory) waits for it before the idle end.
                std::fflush(stdout);
                if (idleMs < 0) {
                    std::printf("\n");
                    std::fflush(stdout);
                    QCoreApplication::quit();
                    return;
                }
                QTimer::singleShot(idleMs, &app, [] {
                    printMemory();
                    std::printf("\n");
                    std::fflush(stdout);
                    QCoreApplication::quit();
                });
            },
            Qt::QueuedConnection);
    };
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
    if (argc > 1 && std::strcmp(argv[1], "program") == 0) {
        class Steps final : public tolvic::StartupSteps {
        public:
            Steps(tolvic::RootView &view, std::function<void(QQuickWindow *)> shown)
                : m_view(view)
                , m_shown(std::move(shown))
            {
            }
            // As the program does: made hidden, shown once the media library's check has passed.
            QCoro::Task<> runRootView(tolvic::AppRoute initialRoute) override
            {
                m_view = tolvic::startRootView(initialRoute, false);
                QCoro::Task<> checked = mediaLibraryChecked();
                co_await std::move(checked);
                if (m_view.window) {
                    m_shown(m_view.window);
                    m_view.window->show();
                }
            }

        private:
            tolvic::RootView &m_view;
            std::function<void(QQuickWindow *)> m_shown;
        };
        tolvic::BrandConfig brand;
        brand.prodEnvJson = tolvic::loadAssetText(QStringLiteral("env/prod.json"));
        brand.stageEnvJson = tolvic::loadAssetText(QStringLiteral("env/stage_gcp.json"));
        tolvic::startDetached(tolvic::runStartup({}, brand, std::make_shared<Steps>(view, reportFirstFrame)), QStringLiteral("start-up"),
                              [](std::exception_ptr) { QCoreApplication::exit(1); });
        const int code = app.exec();
        view.engine.reset();
        return code;
    }
#endif
    if (bare) {
        // As the screens do before their first engine.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->loadData("import QtQuick\nimport QtQuick.Controls\nApplicationWindow { width: 1280; height: 720; visible: true }");
        window = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    }
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
    else {
        view = tolvic::startRootView(tolvic::AppRoute::login, true);
        window = view.window;
    }
#endif
    if (!window)
        return 1;
    reportFirstFrame(window);
    const int code = app.exec();
#ifndef TOLVIC_FIRST_FRAME_BARE_ONLY
    view.engine.reset();
#endif
    return code;
}
