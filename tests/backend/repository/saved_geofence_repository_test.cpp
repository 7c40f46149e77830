/*
 * Exercises saving and reading named geofences in a box store that lives in a temporary directory.
 * One test writes through the repository and reads back, also after the store was closed; the
 * other puts raw entry texts into the box to see how reading copes with incomplete ones. A clock
 * advanced by hand gives saved entries their times.
 */
#include "backend/async/clock.h"
#include "backend/box/box.h"
#include "backend/box/box_store.h"
#include "backend/repository/messages/saved_geofence_repository.h"
#include "support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

class SavedGeofenceRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store.setHomeDirectory(m_dir.path());
    }
    void TearDown() override { m_store.closeAll(); }

    // Declared before the store, so it is destroyed after it: the directory outlives the boxes
    // kept in it.
    QTemporaryDir m_dir;
    BoxStore m_store;
    ManualClock m_clock;
};

TEST_F(SavedGeofenceRepositoryTest, SavedEntriesComeBackNewestFirstWithTrimmedNames)
{
    SavedGeofenceRepositoryImpl repository(m_store, m_clock);
    const PayloadGeofence area{52.5, 13.4, 200, QStringLiteral("ignored"), QStringLiteral("Main St 1")};
    test::runSync(repository.saveGeofence(QStringLiteral("  Office \t"), area));
    // Without this step both saves would carry the same time and the strict comparison of
    // updatedAt below would fail.
    m_clock.advance(5ms);
    test::runSync(repository.saveGeofence(QStringLiteral("Office"), area));

    const auto entries = test::runSync(repository.getSavedGeofences());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_GT(entries[0].updatedAt, entries[1].updatedAt);
    // The same name and area saved twice stay two entries; a save does not replace an equal one.
    EXPECT_NE(entries[0].id, entries[1].id);
    for (const auto &entry : entries) {
        EXPECT_EQ(entry.name, QStringLiteral("Office"));
        // The trimmed entry name replaces the geofence's own "ignored"; the arguments left as
        // nullopt keep coordinates, radius and address.
        EXPECT_EQ(entry.geofence, area.copyWith(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("Office")));
    }

    // The entry text keeps its keys in order and survives a reopen of the box.
    m_store.closeAll();
    // A new repository on the closed store has to read the entries from the box again.
    SavedGeofenceRepositoryImpl reopened(m_store, m_clock);
    EXPECT_EQ(test::runSync(reopened.getSavedGeofences()), entries);
    const auto text = entries[0].toJsonText();
    EXPECT_TRUE(text.startsWith(QStringLiteral(R"({"id":")")));
    EXPECT_TRUE(text.contains(QStringLiteral(
        R"(","name":"Office","geofence":{"lat":52.5,"lon":13.4,"radius":200.0,"name":"Office","address":"Main St 1"},"updatedAt":)")));
}

TEST_F(SavedGeofenceRepositoryTest, DamagedAndPartialEntriesAreSkippedOrDefaulted)
{
    // The name must be the one the repository opens, or the raw entries below would go unseen.
    auto box = m_store.openBox(QStringLiteral("saved_geofences"));
    box->put(BoxKey("a"),
             BoxValue::fromText(QStringLiteral(R"({"id":"a","name":"Old","geofence":{"lat":1,"lon":2,"radius":3},"updatedAt":10})")));
    box->put(BoxKey("b"), BoxValue::fromText(QStringLiteral(R"({"id":"b","geofence":{"lat":1,"lon":2,"radius":3}})")));
    box->put(BoxKey("c"),
             BoxValue::fromText(QStringLiteral(R"({"id":"c","name":"Newer","geofence":{"lat":1,"lon":2,"radius":3},"updatedAt":20})")));
    // From here on nothing is usable: broken JSON, no geofence, no id, no value. The times 30 and
    // 40 would put "e" and "f" first if they were not skipped.
    box->put(BoxKey("d"), BoxValue::fromText(QStringLiteral("{not json")));
    box->put(BoxKey("e"), BoxValue::fromText(QStringLiteral(R"({"id":"e","name":"no geofence","updatedAt":30})")));
    box->put(BoxKey("f"), BoxValue::fromText(QStringLiteral(R"({"name":"no id","geofence":{"lat":1,"lon":2,"radius":3},"updatedAt":40})")));
    box->put(BoxKey("g"), BoxValue::none());

    SavedGeofenceRepositoryImpl repository(m_store, m_clock);
    const auto entries = test::runSync(repository.getSavedGeofences());
    QStringList ids;
    for (const auto &entry : entries)
        ids.append(entry.id);
    // Without "updatedAt" an entry counts as 0 and sorts after every dated one.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
    // A missing name reads as empty for the entry, but as two apostrophes for the geofence inside
    // it.
    EXPECT_EQ(entries[2].name, QString());
    EXPECT_EQ(entries[2].geofence.name, QStringLiteral("''"));
}

} // namespace
