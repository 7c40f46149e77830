#include "entry_arguments.h"
#include "host_window.h"
#include "main/main.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Taken before Qt reads its own options, so that the application gets the command line unchanged.
    std::vector<std::string> arguments = tolvic::host::collectEntryArguments(argc, argv);

    QGuiApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvic"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // The desktop entry assets/tolvic-desktop.desktop (its name and icon in the shell).
    QGuiApplication::setDesktopFileName(QStringLiteral("tolvic-desktop"));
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
