#pragma once

#include <QObject>

namespace tolvic {

// Whether a screen laid over the whole window (the forced-update screen) hides the routes. What
// lies under it is not seen: rows there send no read receipt until it goes. One per process.
class ScreenCover : public QObject {
    Q_OBJECT

public:
    static ScreenCover &instance();

    bool covered() const { return m_covered; }
    void setCovered(bool covered);

signals:
    void coveredChanged();

private:
    ScreenCover() = default;

    bool m_covered = false;
};

} // namespace tolvic
