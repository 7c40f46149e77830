#include "entry_arguments.h"
#include "host_window.h"
#include "backend/platform/desktop_entry.h"
#include "backend/platform/heap_settings.h"
#include "main/main.h"

#include <QByteArray>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Qt ends the process with a page about platform plug-ins when it finds no display to open a
// window on. While the application object starts, Qt's messages are held back: if the start
// fails that way, the program says in one line what it needs instead; otherwise the held
// messages are written as usual.
struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString message;
};
QtMessageHandler previousHandler = nullptr;
std::vector<HeldMessage> heldMessages;

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
        std::fputs("Tolvic Desktop needs a graphical session: no display could be opened (DISPLAY or WAYLAND_DISPLAY).\n", stderr);
        std::fflush(stderr);
        // Qt would abort once this returns; nothing has started yet that needs an orderly end.
        std::_Exit(1);
    }
    heldMessages.push_back(
        HeldMessage{type, QByteArray(context.file), context.line, QByteArray(context.function), QByteArray(context.category), message});
}

void holdMessagesWhilePlatformStarts()
{
    previousHandler = qInstallMessageHandler(&holdMessage);
}

void releaseHeldMessages()
{
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &held : heldMessages) {
        const QMessageLogContext context(held.file.constData(), held.line, held.function.constData(), held.category.constData());
        if (previousHandler)
            previousHandler(held.type, context, held.message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(held.message));
    }
    heldMessages.clear();
}

} // namespace

int main(int argc, char **argv)
{
    // Taken before Qt reads its own options, so that the application gets the command line unchanged.
    std::vector<std::string> arguments = tolvic::host::collectEntryArguments(argc, argv);
    tolvic::configureHeapForLongRun();

    holdMessagesWhilePlatformStarts();
    QGuiApplication application(argc, argv);
    releaseHeldMessages();
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvic"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // The desktop entry assets/tolvic-desktop.desktop (its name and icon in the shell).
    QGuiApplication::setDesktopFileName(tolvic::desktopEntryName());
    // The host window decides: closing it ends the loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    tolvic::host::HostWindow window(std::move(arguments), &tolvic::mainWithUtf8Arguments);
    QObject::connect(&window, &tolvic::host::HostWindow::startFailed, &application, [](const QString &reason) {
        std::fprintf(stderr, "TolvicDesktop: the application could not start: %s\n", qPrintable(reason));
        QCoreApplication::exit(1);
    });
    if (!window.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)))
        return 1;
    window.SetExitOnClose(true);
    return application.exec();
}
