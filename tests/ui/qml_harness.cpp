#include "qml_harness.h"

#include "user_actions.h"

#include "support/run_task.h"
#include "ui/screens.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QPalette>
#include <QQmlComponent>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace tolvic::test {

namespace {

QMutex g_mutex;
QStringList g_warnings;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // Qt ends the process after a fatal message: it must reach the log, or the test run ends
    // without a word.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "Qt fatal [%s]: %s\n", context.category ? context.category : "", qPrintable(message));
        std::fflush(stderr);
    }
    QMutexLocker lock(&g_mutex);
    g_warnings.append(QStringLiteral("[%1] %2").arg(QString::fromLatin1(context.category ? context.category : ""), message));
}

} // namespace

QtWarningCapture::QtWarningCapture()
{
    QMutexLocker lock(&g_mutex);
    g_warnings.clear();
    m_previous = qInstallMessageHandler(&collect);
}

QtWarningCapture::~QtWarningCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList QtWarningCapture::warnings() const
{
    QMutexLocker lock(&g_mutex);
    return g_warnings;
}

namespace {

void prepareOffscreen()
{
    // Offscreen machines have no GPU: draw with Qt Quick's software renderer.
    static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(software);
    prepareScreens();
}

} // namespace

ScreenUnderTest::ScreenUnderTest(const QString &url, const QVariantMap &properties, QSize size)
{
    prepareOffscreen();
    m_engine = std::make_unique<QQmlEngine>();
    m_window = std::make_unique<QQuickWindow>();
    addScreenImportPaths(*m_engine);
    QQmlComponent component(m_engine.get(), QUrl(url));
    create(component, properties, size);
}

ScreenUnderTest::ScreenUnderTest(const QByteArray &qml, QSize size)
{
    prepareOffscreen();
    m_engine = std::make_unique<QQmlEngine>();
    m_window = std::make_unique<QQuickWindow>();
    addScreenImportPaths(*m_engine);
    QQmlComponent component(m_engine.get());
    component.setData(qml, QUrl(QStringLiteral("qrc:/tests/Inline.qml")));
    create(component, {}, size);
}

void ScreenUnderTest::create(QQmlComponent &component, const QVariantMap &properties, QSize size)
{
    if (component.isError()) {
        m_error = component.errorString();
        return;
    }
    QObject *object = component.createWithInitialProperties(properties);
    if (!object) {
        m_error = component.errorString();
        return;
    }
    m_root = qobject_cast<QQuickItem *>(object);
    if (!m_root) {
        m_error = QStringLiteral("the root is not an item");
        delete object;
        return;
    }
    m_root->setParent(m_window->contentItem());
    m_root->setParentItem(m_window->contentItem());
    resize(size);
    m_window->show();
    settle(m_window.get());
}

ScreenUnderTest::~ScreenUnderTest()
{
    delete m_root;
    // One more frame lets the scene graph release the nodes of the items just deleted (painted
    // items keep their textures until then).
    settle(m_window.get());
    m_window.reset();
    m_engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ScreenUnderTest::resize(QSize size)
{
    m_window->resize(size);
    if (m_root)
        m_root->setSize(size);
    settle(m_window.get());
}

QQuickItem *ScreenUnderTest::find(const QString &objectName) const
{
    return findAnyNamed(m_root, objectName);
}

QList<QQuickItem *> allItems(QQuickItem *item)
{
    QList<QQuickItem *> items;
    if (!item)
        return items;
    items.append(item);
    for (auto *child : item->childItems())
        items += allItems(child);
    return items;
}

QStringList richTextItems(QQuickItem *root)
{
    // Text.PlainText 0, RichText 1, AutoText 2, MarkdownText 3, StyledText 4.
    QStringList found;
    for (auto *item : allItems(root)) {
        if (!item->inherits("QQuickText") && !item->inherits("QQuickTextEdit"))
            continue;
        const QString text = item->property("text").toString();
        const int format = item->property("textFormat").toInt();
        const bool markup = format == 1 || format == 3 || format == 4 || (format == 2 && Qt::mightBeRichText(text));
        if (markup && !text.isEmpty())
            found.append(QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(item->metaObject()->className()), text));
    }
    return found;
}

QStringList controlsWithoutAccessibleName(QQuickItem *root)
{
    QStringList missing;
    for (auto *item : allItems(root)) {
        const bool control =
            item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
        if (!control || !item->isVisible())
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            missing.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(item->metaObject()->className()), item->objectName()));
    }
    return missing;
}

void useDarkPalette(std::optional<bool> dark)
{
    // The offscreen platform's own palette is a light one.
    static const QPalette original = QGuiApplication::palette();
    if (!dark || !*dark) {
        QGuiApplication::setPalette(original);
        return;
    }
    QPalette palette = original;
    palette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    QGuiApplication::setPalette(palette);
}

void settle(QQuickWindow *window)
{
    // Layouts and positioners place their items in the polish that comes before every frame's
    // synchronisation, so geometry read before one can still be the old: this waits for one that
    // started after the call (on the render thread where there is one).
    auto frames = std::make_shared<std::atomic<int>>(0);
    QMetaObject::Connection counting;
    if (window)
        counting = QObject::connect(
            window, &QQuickWindow::beforeSynchronizing, window, [frames] { ++*frames; }, Qt::DirectConnection);
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        if (window && window->isVisible())
            window->requestUpdate();
    }
    drainEvents(3);
    if (window && window->isVisible() && window->isExposed())
        processEventsUntil([&frames] { return *frames > 0; }, 10000);
    QObject::disconnect(counting);
}

QImage inkMask(const QImage &image, const QRect &area, const std::function<bool(QRgb)> &ink)
{
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    const QRect inside = area.intersected(source.rect());
    QRect bounds;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (ink(source.pixel(x, y)))
                bounds |= QRect(x, y, 1, 1);
        }
    }
    QImage mask(bounds.size().expandedTo(QSize(1, 1)), QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = 0; y < bounds.height(); ++y) {
        for (int x = 0; x < bounds.width(); ++x) {
            if (ink(source.pixel(bounds.left() + x, bounds.top() + y)))
                mask.setPixel(x, y, qRgb(255, 255, 255));
        }
    }
    return mask;
}

QImage drawnText(const QString &text, const QFont &font, const QColor &colour, const QColor &background, bool underline)
{
    QFont shown = font;
    shown.setUnderline(underline);
    const QFontMetrics metrics(shown);
    QImage image(QSize(metrics.horizontalAdvance(text) + 2 * metrics.height(), 3 * metrics.height()), QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(shown);
    painter.setPen(colour);
    painter.drawText(QPointF(metrics.height(), metrics.height() + metrics.ascent()), text);
    return image;
}

double maskOverlap(const QImage &a, const QImage &b)
{
    // The second stretched to the first's size (text drawn by another path may be a pixel or two
    // wider over a line), both softened by half their resolution, then the shared set pixels.
    const QSize size = a.size().expandedTo(QSize(2, 2));
    const QSize soft = size / 2;
    const QImage first = a.convertToFormat(QImage::Format_Grayscale8).scaled(soft, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage second = b.convertToFormat(QImage::Format_Grayscale8).scaled(soft, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int both = 0;
    int either = 0;
    for (int y = 0; y < soft.height(); ++y) {
        for (int x = 0; x < soft.width(); ++x) {
            const bool inFirst = qGray(first.pixel(x, y)) > 96;
            const bool inSecond = qGray(second.pixel(x, y)) > 96;
            both += inFirst && inSecond ? 1 : 0;
            either += inFirst || inSecond ? 1 : 0;
        }
    }
    return either == 0 ? 0 : double(both) / either;
}

QColor mostCommonColour(const QImage &image, const QRect &area)
{
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    const QRect inside = area.intersected(source.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[source.pixel(x, y)];
    }
    QRgb most = 0;
    int count = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > count) {
            count = it.value();
            most = it.key();
        }
    }
    return QColor(most);
}

double contrastRatio(const QColor &a, const QColor &b)
{
    auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor &c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int pixelsChangedByContrast(const QImage &before, const QImage &after, double ratio)
{
    if (before.size() != after.size())
        return 0;
    const QImage a = before.convertToFormat(QImage::Format_RGB32);
    const QImage b = after.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *ra = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *rb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (ra[x] != rb[x] && contrastRatio(QColor(ra[x]), QColor(rb[x])) >= ratio)
                ++count;
        }
    }
    return count;
}

QList<QQuickItem *> tabReachableItems(QQuickItem *root)
{
    QList<QQuickItem *> found;
    for (auto *item : allItems(root)) {
        if (item->activeFocusOnTab() && item->isVisible() && item->isEnabled())
            found.append(item);
    }
    return found;
}

QStringList controlsWithoutVisibleFocus(QQuickWindow *window, QQuickItem *root)
{
    // "Nothing focused": the focus parks on an empty item of its own, so that no other control
    // changes between the two pictures.
    QQuickItem parking(window->contentItem());
    QStringList failing;
    for (auto *item : tabReachableItems(root)) {
        // Only the control and a margin around it, where its focus indicator is drawn, are
        // compared: an animation elsewhere in the window (a spinner, a fading toast) neither
        // counts as the indicator nor keeps the window from looking steady. Where the control is
        // is asked at every picture: a list can still move it (rows that grow as their parts load
        // keep the newest message in view), and pictures of two places are never compared.
        auto place = [item] { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(-24, -24, 24, 24); };
        auto area = [window](const QRectF &scene) {
            const QImage image = window->grabWindow();
            const qreal ratio = image.devicePixelRatio();
            return image.copy(QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect() & image.rect());
        };
        const int perimeter = int(2 * (item->width() + item->height()));
        bool parked = false;
        int changed = 0;
        // A control that moved while focused is tried again from "nothing focused".
        bool moved = true;
        for (int attempt = 0; attempt < 3 && moved; ++attempt) {
            parking.forceActiveFocus();
            settle(window);
            parked = parking.hasActiveFocus();
            // A focus indicator may fade in or out: the picture without focus is taken once the
            // control and its area have stopped changing, and the one with focus is taken again
            // while it shows too little (each for a second at most).
            QRectF scene = place();
            QImage before = area(scene);
            for (int i = 0; i < 30; ++i) {
                QTest::qWait(30);
                settle(window);
                const QRectF now = place();
                QImage next = area(now);
                if (now == scene && next == before)
                    break;
                scene = now;
                before = std::move(next);
            }
            item->forceActiveFocus(Qt::TabFocusReason);
            settle(window);
            moved = false;
            changed = 0;
            for (int i = 0; i <= 30 && changed < perimeter && !moved; ++i) {
                if (i > 0) {
                    QTest::qWait(30);
                    settle(window);
                }
                moved = place() != scene;
                if (!moved)
                    changed = pixelsChangedByContrast(before, area(scene), 3.0);
            }
        }
        if (!parked || !item->hasActiveFocus() || changed < perimeter) {
            QString name = item->objectName();
            for (auto *up = item->parentItem(); name.isEmpty() && up; up = up->parentItem())
                name = up->objectName();
            failing.append(QStringLiteral("%1 (%2): %3 pixels changed by 3:1, %4 needed%5")
                               .arg(QString::fromLatin1(item->metaObject()->className()), name)
                               .arg(changed)
                               .arg(perimeter)
                               .arg(!parked ? QStringLiteral(" (the focus could not be taken away first)")
                                    : moved ? QStringLiteral(" (it kept moving while focused)")
                                            : QString()));
        }
    }
    return failing;
}

} // namespace tolvic::test
