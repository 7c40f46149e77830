#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// The messages screen's application-wide Escape key: sees every key event before the focused
// control and reports a press of Escape (not a repeat, not a release) as `escapePressed`,
// handled, wherever the focus is. While a popup or dialog is open in the window (`overlay`, the
// window's popup layer, shows an item), while `blocked` is set (an overlay of the screen is up)
// or while a modal window is open, Escape is left to them, so it never throws away what they hold.
class EscapeKeyHook : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *overlay READ overlay WRITE setOverlay NOTIFY overlayChanged)
    Q_PROPERTY(bool blocked READ blocked WRITE setBlocked NOTIFY blockedChanged)

public:
    explicit EscapeKeyHook(QObject *parent = nullptr);
    ~EscapeKeyHook() override;

    QQuickItem *overlay() const { return m_overlay; }
    void setOverlay(QQuickItem *overlay);
    bool blocked() const { return m_blocked; }
    void setBlocked(bool blocked);

    // Whether the popup layer shows anything.
    bool popupOpen() const;

signals:
    void overlayChanged();
    void blockedChanged();
    void escapePressed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickItem> m_overlay;
    bool m_blocked = false;
};

} // namespace tolvic
