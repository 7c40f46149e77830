// A long message text as Qt Quick draws it on OpenGL (Mesa's software OpenGL on an X server of the
// test's own), where one texture of the whole text would pass the renderer's size limit and be
// scaled down (blurred, or streaks at a megabyte): at the top, in the middle and at the end of
// texts of 60 KB, 120 KB and 1 MB, what the window shows is the text as it is painted on its own,
// pixel for pixel. The test runs in a process of its own (this program started again with an X
// display): Qt Quick picks its renderer once per process.
#include "opengl_drawing_process.h"

#include "ui/conversation/span_text.h"
#include "ui/screens.h"

#include "qml_harness.h"
#include "user_actions.h"

#include "support/run_task.h"

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace tolvic::test {
namespace {

// Set in the process that draws.
constexpr const char *kDrawingProcess = "TOLVIC_LONG_TEXT_DISPLAY";

// Prose of `length` characters: words of varying length, a line break now and then.
QString prose(int length)
{
    static const char *const kWords[] = {"message", "a", "longer", "text", "that", "keeps", "going", "on", "and", "wraps", "x"};
    QString text;
    text.reserve(length + 16);
    for (int i = 0; text.size() < length; ++i) {
        text += QString::fromLatin1(kWords[(i * 7 + i / 3) % 11]);
        text += i % 23 == 22 ? QChar(u'\n') : QChar(u' ');
    }
    text.truncate(length);
    return text;
}

// Pixels of `area` that differ between the two pictures by more than a shade.
int differentPixels(const QImage &a, const QImage &b, const QRect &area)
{
    int different = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 40 || std::abs(qGreen(p) - qGreen(q)) > 40 || std::abs(qBlue(p) - qBlue(q)) > 40)
                ++different;
        }
    }
    return different;
}

void drawOnOpenGL()
{
    if (!anOpenGLContextCanBeMade())
        GTEST_SKIP() << "no OpenGL on this machine (no OpenGL context can be made on the X display)";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    prepareScreens();
    QQmlEngine engine;
    addScreenImportPaths(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nimport Tolvic.Conversation\n"
                                        "Rectangle {\n"
                                        "  color: \"white\"\n"
                                        "  Flickable {\n"
                                        "    objectName: \"view\"\n"
                                        "    anchors.fill: parent\n"
                                        "    clip: true\n"
                                        "    contentHeight: text.height + 20\n"
                                        "    SpanText {\n"
                                        "      id: text\n"
                                        "      objectName: \"text\"\n"
                                        "      x: 10; y: 10\n"
                                        "      width: implicitWidth; height: implicitHeight\n"
                                        "      maximumWidth: 360\n"
                                        "      font.family: \"Noto Sans\"\n"
                                        "      font.pixelSize: 14\n"
                                        "      color: \"black\"\n"
                                        "    }\n"
                                        "  }\n"
                                        "}\n"),
                      QUrl(QStringLiteral("qrc:/tests/Inline.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << qPrintable(component.errorString());
    auto *root = qobject_cast<QQuickItem *>(object.get());
    ASSERT_NE(root, nullptr);
    QQuickWindow window;
    root->setParentItem(window.contentItem());
    window.resize(400, 500);
    root->setSize(QSizeF(400, 500));
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.isExposed(); }, kDrawingWaitMs)) << "the window is never exposed";
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL) << "Qt Quick does not draw with OpenGL here";
    auto *view = findNamed(root, QStringLiteral("view"));
    auto *text = qobject_cast<SpanText *>(findNamed(root, QStringLiteral("text")));
    ASSERT_TRUE(view && text);

    for (const int kilobytes : {60, 120, 1024}) {
        SCOPED_TRACE(kilobytes);
        text->setProperty("text", prose(kilobytes * 1024));
        ASSERT_TRUE(processEventsUntil([&] { return text->height() > 17000; }, kDrawingWaitMs)) << text->height();
        const double bottom = view->property("contentHeight").toDouble() - view->height();
        for (const double at : {0.0, bottom / 2, bottom}) {
            SCOPED_TRACE(at);
            view->setProperty("contentY", at);
            // The text painted on its own at the place the window shows it, on the same white.
            const auto expected = [&] {
                QImage picture(window.size() * window.devicePixelRatio(), QImage::Format_RGB32);
                picture.setDevicePixelRatio(window.devicePixelRatio());
                picture.fill(Qt::white);
                QPainter painter(&picture);
                const QPointF origin = text->mapToScene(QPointF(0, 0));
                painter.translate(origin);
                text->paint(&painter, QRectF(-origin, QSizeF(window.size())));
                return picture;
            };
            const QRect area(0, 0, 380, 500);
            int different = 0;
            const bool sharp = processEventsUntil(
                [&] {
                    const QImage shown = window.grabWindow().convertToFormat(QImage::Format_RGB32);
                    different = differentPixels(shown, expected(), area);
                    return different <= area.width() * area.height() / 1000;
                },
                20000);
            EXPECT_TRUE(sharp) << different << " of " << area.width() * area.height() << " pixels differ from the text painted on its own";
        }
    }
    object.reset();
    settle(&window);
}

TEST(LongTextDrawingTest, OpenGLDrawsTextsOf60KBTo1MBSharpAtTheTopMiddleAndEnd)
{
    if (qEnvironmentVariableIsSet(kDrawingProcess)) {
        drawOnOpenGL();
        return;
    }
    const OpenGLDrawing drawing = runThisTestOnOpenGL(kDrawingProcess, 1024, 768);
    expectTheDrawingPassed(drawing);
}

} // namespace
} // namespace tolvic::test
