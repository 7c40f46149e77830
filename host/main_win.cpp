#include "engine_window_win.h"
#include "entry_arguments.h"
#include "main/main.h"

#include <QGuiApplication>

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

namespace {

// A console of its own for diagnostics when started under a debugger without one.
void AttachDebugConsole()
{
    if (!AllocConsole())
        return;
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout))
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr))
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

} // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        AttachDebugConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    std::vector<std::string> arguments = tolvic::host::CollectEntryArguments();
    // Qt reads the command line itself on Windows; it only needs a program name here.
    int argc = 1;
    char programName[] = "TolvicDesktop";
    char *argv[] = {programName, nullptr};
    QGuiApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    int status = 0;
    {
        tolvic::host::EngineWindow window(std::move(arguments), &tolvic::mainWithUtf8Arguments);
        if (!window.CreateHostWindow(L"TolvicDesktop", {10, 10}, {1280, 720})) {
            // COM stays initialised, as the process ends now.
            return 1;
        }
        window.SetExitOnClose(true);
        // Qt's loop dispatches the window's messages; the quit message closing posts ends it with 0.
        status = application.exec();
    }
    CoUninitialize();
    return status;
}
