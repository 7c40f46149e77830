// The operating system's connectivity as the program follows it, in a network namespace of the
// test's own (tests/own_network.sh) whose default route the test takes away and gives back.
#include "backend/platform/qt_connectivity_monitor.h"

#include "support/own_network.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

bool connected(const QList<ConnectionKind> &kinds)
{
    return !kinds.isEmpty() && !kinds.contains(ConnectionKind::none);
}

TEST(OwnNetworkConnectivityTest, ARouteThatComesAndGoesIsReportedWhileTheMonitorRuns)
{
    TOLVIC_SKIP_OUTSIDE_OWN_NETWORK();
    QtConnectivityMonitor monitor;
    QList<QList<ConnectionKind>> reports;
    QObject::connect(&monitor, &ConnectivityMonitor::connectivityChanged, [&](QList<ConnectionKind> kinds) { reports.append(kinds); });
    ASSERT_FALSE(connected(test::runSync(monitor.checkConnectivity()))) << "only loopback, yet connected";

    // Each change, both ways, twice: a report that says so arrives, and the current answer agrees.
    for (int round = 0; round < 2; ++round) {
        for (const bool present : {true, false}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (present ? ": route added" : ": route removed"));
            reports.clear();
            ASSERT_TRUE(test::setDefaultRoute(present));
            EXPECT_TRUE(test::processEventsUntil([&] { return !reports.isEmpty() && connected(reports.last()) == present; }))
                << reports.size() << " reports, none saying so";
            EXPECT_EQ(connected(test::runSync(monitor.checkConnectivity())), present);
        }
    }
}

} // namespace
