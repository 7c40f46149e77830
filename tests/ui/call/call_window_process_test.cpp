// The program's side of the call window's line protocol, against a stand-in helper (a shell
// script) that answers the window's creation and then writes what a broken helper could.
#include "ui/call/call_window_process.h"

#include "support/log_capture.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

TEST(CallWindowProcessTest, AnOverlongLineIsDroppedAndTheLinesAfterItAreRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("helper.sh"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 3 MiB without a line break, then the rest of that line, then two good messages.
    file.write("#!/bin/sh\n"
               "read line\n"
               "echo '{\"event\":\"reply\",\"id\":1}'\n"
               "head -c 3145728 /dev/zero | tr '\\0' x\n"
               "echo '\",\"event\":\"message\",\"text\":\"{\\\"type\\\":\\\"forged\\\"}\"}'\n"
               "head -c 2097152 /dev/zero | tr '\\0' y; echo\n"
               "echo '{\"event\":\"message\",\"text\":\"{\\\"type\\\":\\\"connected\\\"}\"}'\n"
               "echo '{\"event\":\"message\",\"text\":\"{\\\"type\\\":\\\"closed\\\"}\"}'\n"
               "cat >/dev/null\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    LogCapture log;
    QStringList received;
    {
        CallWindowProcess window;
        QObject::connect(&window, &WebViewWindow::webMessageReceived, [&received](const QString &text) { received.append(text); });
        runSync(window.start(script, WebViewWindowConfiguration()));
        QElapsedTimer timer;
        timer.start();
        while (received.size() < 2 && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(received, (QStringList{QStringLiteral("{\"type\":\"connected\"}"), QStringLiteral("{\"type\":\"closed\"}")}));
    int dropped = 0;
    for (const LogEvent &event : log.at(LogLevel::warning))
        dropped += event.message.startsWith(QStringLiteral("Dropped a line of the call window")) ? 1 : 0;
    EXPECT_EQ(dropped, 2);
}

} // namespace
} // namespace tolvic::test
