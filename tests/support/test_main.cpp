#include "backend/http/http_transfer.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

namespace {

// ctest runs a suite's cases in one process and reads this status as "skipped" (SKIP_RETURN_CODE).
constexpr int kEverythingSkipped = 77;

} // namespace

// Every test binary gets one Qt event loop, as the application does; screens render offscreen.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the application's exec() does when it returns: objects whose deletion was posted go while
    // the application object and its threads still stand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // As the application does when it is about to quit: transfers still waiting (a picture a test's
    // screen asked for just before it closed) end, and their coroutines with them.
    tolvic::releaseHttpNetwork();
    // A connection still kept alive in a network manager's cache when the application object goes
    // was now and then reported as leaked under load, failing a binary whose last test had just made
    // a request: the caches are cleared first, while their threads still run.
    for (QNetworkAccessManager *manager : app.findChildren<QNetworkAccessManager *>())
        manager->clearConnectionCache();
    const auto *unitTest = ::testing::UnitTest::GetInstance();
    if (result == 0 && unitTest->test_to_run_count() > 0 && unitTest->skipped_test_count() == unitTest->test_to_run_count())
        return kEverythingSkipped;
    return result;
}
