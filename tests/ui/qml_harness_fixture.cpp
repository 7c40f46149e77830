/*
 * Loads a QML screen into an offscreen window and answers questions about its items, with Qt's
 * warnings gathered on the side. A screen is created, parented into the window, sized and shown,
 * with the event loop run by settle() so that layout and drawing catch up. The searches and checks
 * rest on one depth-first walk, allItems(). Captured warnings live in one list shared by the whole
 * process, so captures must not overlap.
 */
#include "qml_harness.h"

#include "support/run_task.h"
#include "ui/screens.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QMutex>
#include <QQmlComponent>
#include <QTextDocument>

namespace tolvic::test {

namespace {

QMutex g_mutex;
QStringList g_warnings;

// Qt may call a message handler from any thread, hence the lock. Nothing is passed on to the
// previous handler, so during a capture messages show up only in the list.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QMutexLocker lock(&g_mutex);
    // The two-argument arg() fills both places in one pass, so a "%1" inside the message itself
    // stays as it is.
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

ScreenUnderTest::ScreenUnderTest(const QString &url, const QVariantMap &properties, QSize size)
{
    // Offscreen machines have no GPU: draw with Qt Quick's software renderer.
    static const bool software = [] {
        // Qt Quick takes the graphics API only before its first window sets up a scene graph, so
        // this runs once, ahead of any window here.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(software);
    prepareScreens();
    m_engine = std::make_unique<QQmlEngine>();
    m_window = std::make_unique<QQuickWindow>();
    addScreenImportPaths(*m_engine);
    QQmlComponent component(m_engine.get(), QUrl(url));
    // On a failure the root stays null and the window unshown; callers read error().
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
    // The QObject parent gives ownership; the visual parent set next is what gets the item drawn.
    m_root->setParent(m_window->contentItem());
    m_root->setParentItem(m_window->contentItem());
    resize(size);
    m_window->show();
    settle(m_window.get());
}

ScreenUnderTest::~ScreenUnderTest()
{
    // Items go before the engine their bindings run in.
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
    // A window does not size the items in its content item, so the root is sized by hand.
    if (m_root)
        m_root->setSize(size);
    settle(m_window.get());
}

QQuickItem *ScreenUnderTest::find(const QString &objectName) const
{
    for (auto *item : allItems(m_root)) {
        if (item->objectName() == objectName)
            return item;
    }
    return nullptr;
}

// The item itself comes first, then each child's subtree; null gives an empty list.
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
        // With format 2, "<b>hi</b>" counts as markup and "hi" does not.
        const bool markup = format == 1 || format == 3 || format == 4 || (format == 2 && Qt::mightBeRichText(text));
        if (markup && !text.isEmpty())
            found.append(QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(item->metaObject()->className()), text));
    }
    return found;
}

bool showsText(QQuickItem *root, const QString &needle)
{
    for (auto *item : allItems(root)) {
        if ((item->inherits("QQuickText") || item->inherits("QQuickTextInput")) && item->isVisible()
            && item->property("text").toString().contains(needle))
            return true;
    }
    return false;
}

QStringList controlsWithoutAccessibleName(QQuickItem *root)
{
    QStringList missing;
    for (auto *item : allItems(root)) {
        const bool control = item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
        if (!control || !item->isVisible())
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        // A name made only of spaces counts as missing.
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            missing.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(item->metaObject()->className()), item->objectName()));
    }
    return missing;
}

void settle(QQuickWindow *window)
{
    // A frame requested in one round is handled in the next.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        if (window && window->isVisible())
            window->requestUpdate();
    }
    drainEvents(3);
}

} // namespace tolvic::test
