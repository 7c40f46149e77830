#include "backend/platform/host_view.h"

namespace tolvic {

namespace {

// Set and used on the main thread only.
HostView::Presenter &presenter()
{
    static HostView::Presenter current;
    return current;
}

} // namespace

void HostView::setPresenter(Presenter value)
{
    presenter() = std::move(value);
}

bool HostView::hasPresenter()
{
    return static_cast<bool>(presenter());
}

void HostView::present(QWindow *window)
{
    if (!window)
        return;
    // A copy: the presenter may replace itself.
    const Presenter current = presenter();
    if (current)
        current(window);
    else
        window->show();
}

} // namespace tolvic
