#pragma once

#include <QWindow>

#include <functional>

namespace tolvic {

// Where the application's root window goes. The host program installs a presenter before it
// starts the application and takes the window over (its size, its showing after the first
// frame, closing); without a host the window shows itself.
class HostView {
public:
    using Presenter = std::function<void(QWindow *window)>;

    // An empty presenter removes it.
    static void setPresenter(Presenter presenter);
    static bool hasPresenter();

    static void present(QWindow *window);
};

} // namespace tolvic
