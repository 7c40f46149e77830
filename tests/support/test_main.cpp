#include "backend/http/http_transfer.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

// Every test binary gets one Qt event loop, as the application does; screens render offscreen.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program does when its event loop ends.
    tolvic::closeHttpTransfers();
    return result;
}
