/*
 * Drives GeofenceSearch with a manual clock and a fake place lookup, so the delay after typing and
 * the order of answers are exact to the millisecond. Text goes in through textChanged, the clock
 * releases the lookup, and the fake answers at once or waits at a gate the test has closed. No
 * events need processing: a result can be checked right after the clock moves or a gate opens.
 */
#include "backend/async/clock.h"
#include "support/run_task.h"
#include "ui/location/geofence_search.h"
#include "ui_fakes.h"

#include <gtest/gtest.h>

#include <map>

namespace tolvic {
namespace {

using namespace std::chrono_literals;

// Answers each text with one place named after it, held at the text's gate when one is closed.
class FakePlaces {
public:
    // Recorded when a lookup starts, so failed and held ones are listed too.
    QStringList searched;
    bool fail = false;
    // A waiting answer keeps a pointer to its gate, so entries must stay while a lookup is under
    // way. Adding others does not move them.
    std::map<QString, std::unique_ptr<test::Gate>> gates;

    test::Gate &gate(const QString &text)
    {
        auto &g = gates[text];
        if (!g)
            g = std::make_unique<test::Gate>();
        return *g;
    }

    GeofenceSearch::SearchFunction function()
    {
        // Not a coroutine itself: text, gate and the fail flag are passed on by value, so changing
        // fail later does not affect a lookup already held. The object must outlive the search
        // that uses this function.
        return [this](QString text) -> QCoro::Task<std::vector<PlaceResult>> {
            searched.append(text);
            return answer(&gate(text), text, fail);
        };
    }

private:
    static QCoro::Task<std::vector<PlaceResult>> answer(test::Gate *gate, QString text, bool fail)
    {
        co_await gate->wait();
        if (fail)
            throw std::runtime_error("Unable to search location");
        co_return std::vector<PlaceResult>{{52.5, 13.4, text}};
    }
};

QStringList names(const GeofenceSearch &search)
{
    QStringList list;
    for (const PlaceResult &r : search.results())
        list.append(r.displayName);
    return list;
}

TEST(GeofenceSearch, OneSearch350msAfterTheLastKeyWithTheTrimmedText)
{
    ManualClock clock;
    FakePlaces places;
    GeofenceSearch search(clock, places.function());
    // Typing "Ber" a key every 100 ms, then a trailing blank.
    for (const char *text : {"B", "Be", "Ber", "Ber "}) {
        search.textChanged(QString::fromLatin1(text));
        clock.advance(100ms);
    }
    EXPECT_TRUE(places.searched.isEmpty());
    // The last key fell at 300 ms, so the search is due at 650 and this stops at 649. "Ber "
    // restarted the wait although it trims to the same text; counted from "Ber" it would have run
    // at 550.
    clock.advance(249ms);
    EXPECT_TRUE(places.searched.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(places.searched, QStringList{QStringLiteral("Ber")});
    EXPECT_EQ(names(search), QStringList{QStringLiteral("Ber")});
    EXPECT_FALSE(search.isSearching());
    clock.advance(2000ms);
    EXPECT_EQ(places.searched.size(), 1);
}

TEST(GeofenceSearch, ShortTextClearsTheResultsAndCancelsThePendingSearch)
{
    ManualClock clock;
    FakePlaces places;
    GeofenceSearch search(clock, places.function());
    search.textChanged(QStringLiteral("Paris"));
    clock.advance(350ms);
    ASSERT_EQ(names(search), QStringList{QStringLiteral("Paris")});
    search.textChanged(QStringLiteral("Lo"));
    // Trimmed, this is one letter: it clears the results at once and drops the wait begun by "Lo".
    search.textChanged(QStringLiteral(" L "));
    EXPECT_TRUE(search.results().empty());
    clock.advance(1000ms);
    EXPECT_EQ(places.searched, QStringList{QStringLiteral("Paris")});
}

TEST(GeofenceSearch, AFailureKeepsThePreviousResultsAndTheNewestSearchWins)
{
    ManualClock clock;
    FakePlaces places;
    GeofenceSearch search(clock, places.function());
    search.textChanged(QStringLiteral("Bern"));
    clock.advance(350ms);
    places.fail = true;
    search.textChanged(QStringLiteral("Bergen"));
    clock.advance(350ms);
    EXPECT_EQ(names(search), QStringList{QStringLiteral("Bern")});
    EXPECT_FALSE(search.isSearching());

    // "Ber" is slow, "Berl" answers first: the older answer arriving later changes nothing.
    places.fail = false;
    // Closed before the search starts, so that its lookup stops at the gate.
    places.gate(QStringLiteral("Ber")).close();
    search.textChanged(QStringLiteral("Ber"));
    clock.advance(350ms);
    EXPECT_TRUE(search.isSearching());
    search.textChanged(QStringLiteral("Berl"));
    clock.advance(350ms);
    EXPECT_EQ(names(search), QStringList{QStringLiteral("Berl")});
    places.gate(QStringLiteral("Ber")).open();
    EXPECT_EQ(names(search), QStringList{QStringLiteral("Berl")});
    EXPECT_FALSE(search.isSearching());

    // Closed: nothing pending runs, nothing under way lands.
    places.gate(QStringLiteral("Berli")).close();
    search.textChanged(QStringLiteral("Berli"));
    clock.advance(350ms);
    search.textChanged(QStringLiteral("Berlin"));
    search.close();
    places.gate(QStringLiteral("Berli")).open();
    clock.advance(1000ms);
    // "Berli" was already under way when the search closed; "Berlin" was still waiting and is
    // never looked up.
    EXPECT_EQ(places.searched.last(), QStringLiteral("Berli"));
    EXPECT_EQ(names(search), QStringList{QStringLiteral("Berl")});
}

} // namespace
} // namespace tolvic
