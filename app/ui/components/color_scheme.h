#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Whether the screens are drawn dark. Qt 6.4 has no colour-scheme hint, so the system's setting
// is read from the platform palette (dark when its window colour is darker than its text) and
// followed when the palette changes (tests give the application a dark palette).
class ColorScheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    explicit ColorScheme(QObject *parent = nullptr);
    ~ColorScheme() override;

    bool dark() const;
    // From a palette's window and text colours.
    static bool isDarkPalette(const QPalette &palette);

signals:
    void darkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    bool m_dark = false;
};

} // namespace tolvic
