#pragma once

#include "xvfb_server.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace tolvic::test {

// What a drawing process waits for at most, each time: Mesa's software OpenGL under the sanitizers
// on a loaded machine is slow, and every wait ends as soon as what it waits for is seen.
constexpr int kDrawingWaitMs = 120000;
// What the test waits for the drawing process as a whole (its ctest time-out is above it).
constexpr int kDrawingProcessWaitMs = 840000;

// What the current test, run again in a process of its own drawing with OpenGL on an X server of
// its own, left behind.
struct OpenGLDrawing {
    QString noServer; // why no X server could be started (then nothing ran)
    bool started = false;
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    QString output;
};

// Runs the current test once more in a child process with `marker` set to the display, on Qt's xcb
// platform with the default (OpenGL) scene graph; the child sees the marker and does the drawing.
// Leaks inside the system's D-Bus and graphics libraries at the child's exit are not the program's:
// the child does not check for them.
inline OpenGLDrawing runThisTestOnOpenGL(const char *marker, int width, int height)
{
    OpenGLDrawing result;
    driver::XvfbServer xvfb;
    if (!xvfb.start(width, height, kDrawingWaitMs, result.noServer))
        return result;
    result.noServer.clear();
    const ::testing::TestInfo *self = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess drawing;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(marker), xvfb.display());
    environment.insert(QStringLiteral("DISPLAY"), xvfb.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizerOptions.isEmpty() ? QStringLiteral("detect_leaks=0")
                                                                                  : sanitizerOptions + QStringLiteral(":detect_leaks=0"));
    drawing.setProcessEnvironment(environment);
    drawing.setProcessChannelMode(QProcess::MergedChannels);
    drawing.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(self->test_suite_name()), QString::fromLatin1(self->name()))});
    result.started = drawing.waitForStarted(kDrawingWaitMs);
    if (!result.started)
        return result;
    result.finished = drawing.waitForFinished(kDrawingProcessWaitMs);
    result.output = QString::fromLocal8Bit(drawing.readAll());
    if (!result.finished) {
        drawing.kill();
        drawing.waitForFinished();
        return result;
    }
    result.exitStatus = drawing.exitStatus();
    result.exitCode = drawing.exitCode();
    return result;
}

// In the drawing process: whether an OpenGL context can be made on its X display at all.
inline bool anOpenGLContextCanBeMade()
{
    QOpenGLContext probe;
    QOffscreenSurface surface;
    surface.create();
    if (!probe.create() || !probe.makeCurrent(&surface))
        return false;
    probe.doneCurrent();
    return true;
}

// The drawing process's test passed; the current test is skipped where the child could not draw
// (no X server, or the child skipped). Callers that check more return on a skip or fatal failure.
inline void expectTheDrawingPassed(const OpenGLDrawing &drawing)
{
    if (!drawing.noServer.isEmpty())
        GTEST_SKIP() << "no X server for OpenGL: " << qPrintable(drawing.noServer);
    ASSERT_TRUE(drawing.started);
    const QString &output = drawing.output;
    ASSERT_TRUE(drawing.finished) << "the drawing process did not end: " << output.toStdString();
    if (output.contains(QLatin1String("[  SKIPPED ]")))
        GTEST_SKIP() << output.right(1500).toStdString();
    EXPECT_EQ(drawing.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(drawing.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

} // namespace tolvic::test
