#include <QGuiApplication>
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
    // the application object and its threads still stand (a finished network reply, for one, tells
    // the network thread to let go of its connection as it goes).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto *unitTest = ::testing::UnitTest::GetInstance();
    if (result == 0 && unitTest->test_to_run_count() > 0
        && unitTest->skipped_test_count() == unitTest->test_to_run_count())
        return kEverythingSkipped;
    return result;
}
