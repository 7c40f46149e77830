#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace tolvic::test {

// Whether this process runs in a network namespace of its own (tests/own_network.sh), where a
// test may change the routes without touching the machine's.
bool inOwnNetwork();

// Adds (`present`) or removes the default route of the namespace (`ip route add|del default dev
// lo`): a network that comes and goes, while the loopback server stays reachable.
::testing::AssertionResult setDefaultRoute(bool present);

// Runs one command that changes the namespace's network (`ip`, `tc`), e.g. shapes the loopback
// link: `tc qdisc replace dev lo root tbf rate 100kbit …`.
::testing::AssertionResult runNetworkCommand(const QString &program, const QStringList &arguments);

} // namespace tolvic::test

// Skips the test outside its own network namespace, saying where it runs.
#define TOLVIC_SKIP_OUTSIDE_OWN_NETWORK() \
    if (!::tolvic::test::inOwnNetwork())  \
    GTEST_SKIP() << "changes the default route: runs only in a network namespace of its own (tests/own_network.sh)"
