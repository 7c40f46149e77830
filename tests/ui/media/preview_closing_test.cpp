// Opening and closing the attachment previews (a picture, a video, a PDF) as the program draws them,
// on OpenGL (Mesa's software OpenGL on an X server of the test's own): nothing is posted to an
// object already gone and nothing else is warned about, when the dialog opens, while it shows and
// when it closes by its Close button. The test runs in a process of its own (this program started
// again with an X display): Qt Quick picks its renderer once per process.
#include "opengl_drawing_process.h"
#include "fake_media_player.h"
#include "test_video.h"

#include "ui/screens.h"

#include "qml_harness.h"
#include "user_actions.h"

#include "support/run_task.h"

#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {
namespace {

// Set in the process that draws.
constexpr const char *kDrawingProcess = "TOLVIC_PREVIEW_CLOSING_DISPLAY";

void openAndCloseOnOpenGL()
{
    if (!anOpenGLContextCanBeMade())
        GTEST_SKIP() << "no OpenGL on this machine (no OpenGL context can be made on the X display)";

    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("red.png"));
    QImage red(64, 48, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(picture, "PNG"));
    const QString clip = dir.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(writeSolidVideo(clip, 160, 120, 50, 81, 90, 240));
    const QString pdf = dir.filePath(QStringLiteral("plan.pdf"));
    {
        QPdfWriter writer(pdf);
        QPainter painter(&writer);
        painter.drawText(200, 200, QStringLiteral("Page 1"));
    }

    FakePlayers players;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    prepareScreens();
    QQmlEngine engine;
    addScreenImportPaths(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nimport Tolvic.Media\n"
                                        "AttachmentPreviewHost {\n"
                                        "  function show(kind, path) {\n"
                                        "    return openPreview({ filename: \"file\", path: path, fileUrl: 'file://' + path,\n"
                                        "                         contentKind: kind, messageId: \"m1\" })\n"
                                        "  }\n"
                                        "}\n"),
                      QUrl(QStringLiteral("qrc:/tests/Inline.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << qPrintable(component.errorString());
    auto *host = qobject_cast<QQuickItem *>(object.get());
    ASSERT_NE(host, nullptr);
    QQuickWindow window;
    host->setParentItem(window.contentItem());
    window.resize(800, 600);
    host->setSize(QSizeF(800, 600));
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.isExposed(); }, kDrawingWaitMs)) << "the window is never exposed";
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL) << "Qt Quick does not draw with OpenGL here";

    struct Case {
        const char *kind;
        QString path;
        const char *shown; // the object name of what shows once the content has loaded
    };
    const Case cases[] = {
        {"image", picture, "previewImage"},
        {"video", clip, "videoOutput"},
        {"pdf", pdf, "pdfPage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        QtWarningCapture warnings;
        QVariant dialog;
        ASSERT_TRUE(QMetaObject::invokeMethod(host, "show", Q_RETURN_ARG(QVariant, dialog), Q_ARG(QVariant, QString::fromLatin1(c.kind)),
                                              Q_ARG(QVariant, c.path)));
        ASSERT_TRUE(dialog.value<QObject *>());
        QQuickItem *close = nullptr;
        ASSERT_TRUE(processEventsUntil(
            [&] {
                close = findNamed(window.contentItem(), QStringLiteral("previewClose"));
                QQuickItem *content = findNamed(window.contentItem(), QString::fromLatin1(c.shown));
                return close && content && content->isVisible() && dialog.value<QObject *>()->property("opened").toBool();
            },
            kDrawingWaitMs));
        settle(&window);
        click(close);
        ASSERT_TRUE(processEventsUntil([&] { return !findNamed(window.contentItem(), QStringLiteral("attachmentPreviewDialog")); },
                                       kDrawingWaitMs));
        settle(&window);
        drainEvents(20);
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
    object.reset();
    settle(&window);
}

TEST(PreviewClosingTest, OpeningAndClosingEachPreviewOnOpenGLWarnsOfNothing)
{
    if (qEnvironmentVariableIsSet(kDrawingProcess)) {
        openAndCloseOnOpenGL();
        return;
    }
    const OpenGLDrawing drawing = runThisTestOnOpenGL(kDrawingProcess, 1024, 768);
    expectTheDrawingPassed(drawing);
}

} // namespace
} // namespace tolvic::test
