// The rounded clip of the GIF and map views as Qt Quick draws it on OpenGL (Mesa's software OpenGL
// on an X server of the test's own): what lies under the clip shows inside the rounded rectangle
// and not past its corners. The screen tests run on the software renderer, which clips to the
// bounding rectangle only; this test runs in a process of its own (this program started again with
// an X display), since Qt Quick picks its renderer once per process.
#include "opengl_drawing_process.h"
#include "ui/components/rounded_clip_node.h"

#include "xvfb_server.h"

#include "support/run_task.h"

#include <QCoreApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleRectNode>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// Set in the process that draws.
constexpr const char *kDrawingProcess = "TOLVIC_ROUNDED_CLIP_DISPLAY";

// A red rectangle filling the item under a rounded clip of the item's size.
class ClippedRect : public QQuickItem {
public:
    ClippedRect() { setFlag(ItemHasContents); }
    double radius = 0;

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override
    {
        auto *clip = static_cast<RoundedClipNode *>(old);
        if (!clip) {
            clip = new RoundedClipNode;
            clip->appendChildNode(new QSGSimpleRectNode(QRectF(), Qt::red));
        }
        clip->setShape(boundingRect(), radius);
        static_cast<QSGSimpleRectNode *>(clip->firstChild())->setRect(boundingRect());
        return clip;
    }
};

bool isRed(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

bool isBlue(QRgb pixel)
{
    return qBlue(pixel) > 200 && qRed(pixel) < 60 && qGreen(pixel) < 60;
}

// The part that draws: on OpenGL, on the X display the first part started.
void drawOnOpenGL()
{
    if (!anOpenGLContextCanBeMade())
        GTEST_SKIP() << "no OpenGL on this machine (no OpenGL context can be made on the X display)";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QQuickWindow window;
    window.setColor(Qt::blue);
    window.resize(300, 300);
    // Square corners, then rounded ones (a 200 x 200 box at 50, 50).
    ClippedRect square;
    square.setParentItem(window.contentItem());
    square.setPosition(QPointF(50, 50));
    square.setSize(QSizeF(200, 200));
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.isExposed(); }, kDrawingWaitMs)) << "the window is never exposed";
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL) << "Qt Quick does not draw with OpenGL here";

    struct Case {
        double radius;
        QPoint inside;  // points of the box that must show red
        QPoint outside; // a point that must stay the window's blue
    };
    const Case cases[] = {
        {0, QPoint(52, 52), QPoint(48, 48)},     // a plain rectangle: its very corner is drawn
        {40, QPoint(150, 150), QPoint(54, 54)},  // rounded: the corner's tip is cut away
        {40, QPoint(60, 150), QPoint(245, 245)}, // the left edge's middle drawn, the far corner cut
        {40, QPoint(150, 60), QPoint(245, 54)},  // the top edge's middle drawn, the top right corner cut
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " inside " << c.inside.x() << "," << c.inside.y());
        square.radius = c.radius;
        square.update();
        QImage shot;
        const bool drawn = processEventsUntil(
            [&] {
                shot = window.grabWindow().convertToFormat(QImage::Format_RGB32);
                return isRed(shot.pixel(c.inside)) && isBlue(shot.pixel(c.outside));
            },
            kDrawingWaitMs);
        EXPECT_TRUE(drawn) << "inside " << qPrintable(QColor(shot.pixel(c.inside)).name()) << ", outside "
                           << qPrintable(QColor(shot.pixel(c.outside)).name());
    }
}

TEST(RoundedClipTest, OpenGLDrawsWhatLiesUnderTheClipInsideItsRoundedCornersOnly)
{
    if (qEnvironmentVariableIsSet(kDrawingProcess)) {
        drawOnOpenGL();
        return;
    }

    const OpenGLDrawing drawing = runThisTestOnOpenGL(kDrawingProcess, 640, 480);
    expectTheDrawingPassed(drawing);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The renderer warns when it is given a shape it cannot draw.
    const QString &output = drawing.output;
    EXPECT_FALSE(output.contains(QLatin1String("not supported"))) << output.toStdString();
}

} // namespace
} // namespace tolvic::test
