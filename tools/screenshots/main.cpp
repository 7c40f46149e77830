// Renders every account screen, the messages frame and the update layers at 600x600 and
// 1280x720, light and dark, into the directory given as the first argument.
#include "backend/async/clock.h"
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "ui/components/color_scheme.h"
#include "ui/login/login_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "ui_fakes.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

using namespace tolvic;

struct Updates : UpdateRepository {
    std::optional<UpdateInfo> next;
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override { return answer(next); }
    static QCoro::Task<std::optional<UpdateInfo>> answer(std::optional<UpdateInfo> info) { co_return info; }
};

void settle(int ms = 150)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void runCheck(UpdateViewModel &model)
{
    auto task = model.checkForUpdate();
    settle(50);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(outDir);

    auto auth = std::make_shared<test::FakeAuthRepository>();
    auto updates = std::make_shared<Updates>();
    ManualClock clock;
    auto &registry = ServiceRegistry::instance();
    registry.put<AuthRepository>(auth);
    auto updateViewModel = std::make_shared<UpdateViewModel>(
        updates, clock, UpdateViewModel::DismissedVersionStore{[] { return std::optional<QString>(); }, [](QString) {}});
    registry.put<UpdateViewModel>(updateViewModel);

    RootView view = startRootView(AppRoute::login, true);
    if (!view.window)
        return 1;
    int written = 0;
    for (bool dark : {false, true}) {
        ColorScheme::setForced(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            view.window->resize(size);
            auto shoot = [&](const char *name) {
                settle();
                const QImage image = view.window->grabWindow();
                const QString file = QStringLiteral("%1/%2-%3x%4-%5.png")
                                         .arg(outDir, QString::fromLatin1(name))
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
                if (image.save(file))
                    ++written;
                else
                    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            };
            auto &router = *view.router;
            router.replaceAll(QStringLiteral("/login"));
            shoot("login");
            auto *login = qobject_cast<LoginViewModel *>(router.viewModelAt(0));
            login->emailUpdated(QStringLiteral("alice@demo"));
            login->passwordUpdated(QStringLiteral("abc"));
            login->loginButtonClicked();
            shoot("login-errors");
            auth->failure = std::make_exception_ptr(GraphQLException(QStringLiteral("Invalid email or password <b>not bold</b>")));
            login->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
            login->passwordUpdated(QStringLiteral("Secret#12"));
            login->loginButtonClicked();
            shoot("login-error-toast");
            auth->failure = nullptr;
            router.open(QStringLiteral("/forgotPasswordEmail"));
            shoot("forgot-password-email");
            router.open(QStringLiteral("/forgotPasswordPasswords"), QVariantMap{{QStringLiteral("email"), QStringLiteral("alice@demo.tolvic.test")}});
            shoot("forgot-password-new-password");
            router.open(QStringLiteral("/forgotPasswordCode"), QVariantMap{{QStringLiteral("email"), QStringLiteral("alice@demo.tolvic.test")},
                                                                            {QStringLiteral("newPassword"), QStringLiteral("Secret#12")}});
            shoot("forgot-password-code");
            router.replaceAll(QStringLiteral("/messages"));
            shoot("messages");
            updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("1.2.0"), false};
            runCheck(*updateViewModel);
            shoot("update-dialog");
            if (auto *dialog = view.window->findChild<QObject *>(QStringLiteral("updateDialog")))
                QMetaObject::invokeMethod(dialog, "close");
            updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), true};
            runCheck(*updateViewModel);
            shoot("forced-update");
            updates->next = std::nullopt;
            runCheck(*updateViewModel);
            // The dialog is offered once per version and process: a new process per size and scheme
            // would show it again; here the next version stands in.
            updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("1.2.%1").arg(written), false};
        }
    }
    std::printf("%d screenshots in %s\n", written, qPrintable(outDir));
    view.engine.reset();
    return written > 0 ? 0 : 1;
}
