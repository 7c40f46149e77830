#pragma once

#include <QObject>

namespace tolvic {

// Whether a screen laid over the whole window (the forced-update screen) hides the routes. What
// lies under it is not seen: rows there send no read receipt until it goes, and no key reaches a
// control there (a field under it may hold the keyboard focus; the keys are dropped for the whole
// program while it is covered). One per process.
class ScreenCover : public QObject {
    Q_OBJECT

public:
    static ScreenCover &instance();

    bool covered() const { return m_covered; }
    void setCovered(bool covered);

signals:
    void coveredChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ScreenCover() = default;

    bool m_covered = false;
};

} // namespace tolvic
