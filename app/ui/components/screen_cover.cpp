#include "ui/components/screen_cover.h"

namespace tolvic {

ScreenCover &ScreenCover::instance()
{
    static ScreenCover cover;
    return cover;
}

void ScreenCover::setCovered(bool covered)
{
    if (covered == m_covered)
        return;
    m_covered = covered;
    emit coveredChanged();
}

} // namespace tolvic
