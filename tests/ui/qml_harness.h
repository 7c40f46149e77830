#pragma once

#include <QByteArray>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic::test {

// Collects every Qt warning while alive (QML binding and type errors among them).
class QtWarningCapture {
public:
    QtWarningCapture();
    ~QtWarningCapture();
    QStringList warnings() const;

private:
    QtMessageHandler m_previous;
};

// One screen loaded offscreen in a window of a given size.
class ScreenUnderTest {
public:
    ScreenUnderTest(const QString &url, const QVariantMap &properties, QSize size);
    // From QML text (imports resolve as for the screens' own files).
    ScreenUnderTest(const QByteArray &qml, QSize size);
    ~ScreenUnderTest();

    QQuickItem *root() const { return m_root; }
    QQuickWindow *window() const { return m_window.get(); }
    QString error() const { return m_error; }
    void resize(QSize size);
    // The first item below the root with this objectName.
    QQuickItem *find(const QString &objectName) const;

private:
    void create(QQmlComponent &component, const QVariantMap &properties, QSize size);

    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    QQuickItem *m_root = nullptr;
    QString m_error;
};

// Every item below `item`, depth first.
QList<QQuickItem *> allItems(QQuickItem *item);
// Texts drawn as markup: a rich, styled or markdown format, or automatic with text that looks
// like markup. Each entry says which text it was.
QStringList richTextItems(QQuickItem *root);
// Focusable controls without an accessible name, by class and object name.
QStringList controlsWithoutAccessibleName(QQuickItem *root);
// Lets the window lay out and draw.
void settle(QQuickWindow *window);
// Gives the application a dark or a light palette, as the system's setting does (the screens
// follow it); none gives back the palette the program started with.
void useDarkPalette(std::optional<bool> dark);

// The contrast ratio of two opaque colours (1 to 21), as the web's accessibility guidelines define it.
double contrastRatio(const QColor &a, const QColor &b);
// Pixels that differ between the two pictures by a contrast of at least `ratio`.
int pixelsChangedByContrast(const QImage &before, const QImage &after, double ratio);
// Text as it reads on screen, compared by shape: `inkMask` marks the pixels of `area` that `ink`
// picks (those drawn in the text's colour), cropped to them; `drawnText` is a line as QPainter
// draws it on its own; `maskOverlap` is the share of set pixels two masks have in common, the
// second stretched to the first's size and both softened (1 for the same shape).
QImage inkMask(const QImage &image, const QRect &area, const std::function<bool(QRgb)> &ink);
QImage drawnText(const QString &text, const QFont &font, const QColor &colour, const QColor &background, bool underline = false);
double maskOverlap(const QImage &a, const QImage &b);
// The colour most pixels of `area` have (what text is drawn on).
QColor mostCommonColour(const QImage &image, const QRect &area);
// Every visible, enabled item below `root` that Tab reaches.
QList<QQuickItem *> tabReachableItems(QQuickItem *root);
// The keyboard focus must show: for every control Tab reaches below `root`, the pixels that change
// with a contrast of 3:1 or more between "nothing focused" and "this control focused by Tab" must
// number at least the control's perimeter. Answers the controls that fall short, with their counts.
QStringList controlsWithoutVisibleFocus(QQuickWindow *window, QQuickItem *root);

} // namespace tolvic::test
