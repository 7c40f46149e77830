// The steps between two keyed lists, and the list models that apply them, checked by replaying
// the steps and by Qt's model tester.
#include "support/qt_printers.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/list_diff.h"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <random>

namespace tolvic {
namespace {

// Each character becomes a one-letter key, so a case can write a list as "abcd", and "" gives an
// empty list.
std::vector<QString> keys(const char *text)
{
    std::vector<QString> out;
    for (const char *c = text; *c; ++c)
        out.push_back(QString(QChar::fromLatin1(*c)));
    return out;
}

// Applies the steps to `before` and answers the result and the rows changed.
std::vector<QString> replay(std::vector<QString> rows, const std::vector<QString> &after, const std::vector<ListDiffStep> &steps)
{
    // The steps must run in the order given: `first` and `to` count in the rows as the earlier
    // steps left them, while `source` counts in `after`, which stays fixed.
    for (const ListDiffStep &step : steps) {
        switch (step.kind) {
        case ListDiffStep::remove:
            rows.erase(rows.begin() + step.first, rows.begin() + step.first + step.count);
            break;
        case ListDiffStep::insert:
            rows.insert(rows.begin() + step.first, after.begin() + step.source, after.begin() + step.source + step.count);
            break;
        case ListDiffStep::move: {
            // The row is copied before the erase, and `to` counts in the list without it. "abcd"
            // to "bcda" is a move from 0 to 3: the erase leaves "bcd", and index 3 is then its
            // end.
            QString row = rows[std::size_t(step.first)];
            rows.erase(rows.begin() + step.first);
            rows.insert(rows.begin() + step.to, row);
            break;
        }
        // A change keeps the key, and these rows hold nothing but keys.
        case ListDiffStep::change:
            break;
        }
    }
    return rows;
}

int count(const std::vector<ListDiffStep> &steps, ListDiffStep::Kind kind)
{
    return int(std::count_if(steps.begin(), steps.end(), [kind](const ListDiffStep &s) { return s.kind == kind; }));
}

TEST(ListDiff, SmallestStepsForTheCommonChanges)
{
    // Calling all content equal keeps change steps out, so the three counts in the table cover the
    // result.
    const auto same = [](int, int) { return true; };
    // The counts are steps, not rows: "abcdef" from "abcd" is one insertion of two rows. Reversing
    // "abcd" takes three moves because just one row can keep its place.
    const struct {
        const char *before;
        const char *after;
        int removes, inserts, moves;
    } cases[] = {
        {"", "abc", 0, 1, 0},        // first load: one insertion of three rows
        {"abc", "", 1, 0, 0},        // all gone: one removal
        {"abcd", "dabc", 0, 0, 1},   // the newest conversation to the top
        {"abcd", "bcda", 0, 0, 1},   // the oldest to the bottom
        {"abcd", "abcdef", 0, 1, 0}, // older messages loaded at the end
        {"abcd", "xabcd", 0, 1, 0},  // a new message at the top
        {"abcdef", "abef", 1, 0, 0}, // a run removed at once
        {"abcd", "dcba", 0, 0, 3},   {"abcd", "abcd", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const auto before = keys(c.before);
        const auto after = keys(c.after);
        const auto steps = diffKeyedLists(before, after, same);
        // The replay proves that the steps are right and the counts that they are few. Replay
        // alone would also accept removing all rows and inserting them anew.
        EXPECT_EQ(replay(before, after, steps), after) << c.before << " -> " << c.after;
        EXPECT_EQ(count(steps, ListDiffStep::remove), c.removes) << c.before << " -> " << c.after;
        EXPECT_EQ(count(steps, ListDiffStep::insert), c.inserts) << c.before << " -> " << c.after;
        EXPECT_EQ(count(steps, ListDiffStep::move), c.moves) << c.before << " -> " << c.after;
    }
}

TEST(ListDiff, ChangedContentIsReportedAtTheNewIndex)
{
    const auto before = keys("abc");
    const auto after = keys("cab");
    // The callback gets an index into `before` and one into `after`. Key "a" goes from 0 to 1, and
    // this pair alone is reported as different.
    const auto steps = diffKeyedLists(before, after, [&](int b, int a) { return !(before[std::size_t(b)] == "a" && a == 1); });
    ASSERT_EQ(count(steps, ListDiffStep::change), 1);
    // The change comes after the move, so its row 1 is already the position in "cab".
    EXPECT_EQ(steps.back(), (ListDiffStep{ListDiffStep::change, 1, 1, 0, 0}));
}

TEST(ListDiff, RandomListsAlwaysReplayToTheTarget)
{
    // The fixed seed repeats the same lists on the same standard library, so a failing round
    // number can be run again.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<QString> pool;
        for (int i = 0; i < 30; ++i)
            pool.push_back(QString::number(i));
        std::shuffle(pool.begin(), pool.end(), random);
        // A prefix of the shuffled pool has 0 to 19 keys without duplicates. Both lists draw on
        // the same 30 keys, so they can overlap in part, fully or not at all.
        std::vector<QString> before(pool.begin(), pool.begin() + int(random() % 20));
        std::shuffle(pool.begin(), pool.end(), random);
        std::vector<QString> after(pool.begin(), pool.begin() + int(random() % 20));
        const auto steps = diffKeyedLists(before, after, [](int, int) { return true; });
        ASSERT_EQ(replay(before, after, steps), after) << round;
    }
}

// A list of keys with a content number per key, shown through the diffing model.
class KeyList : public KeyedListModel {
public:
    struct Row {
        QString key;
        int content = 0;
        bool operator==(const Row &) const = default;
    };

    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return {};
        if (role == Qt::DisplayRole)
            return rows[std::size_t(index.row())].key;
        return role == Qt::UserRole ? QVariant(rows[std::size_t(index.row())].content) : QVariant();
    }

    void show(std::vector<Row> next)
    {
        std::vector<QString> before, after;
        for (const Row &row : rows)
            before.push_back(row.key);
        for (const Row &row : next)
            after.push_back(row.key);
        // The comparison reads this copy, whose indexes match `before` whatever the edits do to
        // `rows`.
        const auto old = rows;
        // Paired rows have equal keys, so in effect the content decides whether a change is
        // reported.
        const auto steps = diffKeyedLists(before, after, [&](int b, int a) { return old[std::size_t(b)] == next[std::size_t(a)]; });
        // The edits borrow `next` by reference, so they must not be kept after show() returns.
        RowEdits edits;
        edits.remove = [this](int first, int n) { rows.erase(rows.begin() + first, rows.begin() + first + n); };
        edits.insert = [this, &next](int first, int source, int n) {
            rows.insert(rows.begin() + first, next.begin() + source, next.begin() + source + n);
        };
        edits.move = [this](int from, int to) {
            Row row = rows[std::size_t(from)];
            rows.erase(rows.begin() + from);
            rows.insert(rows.begin() + to, row);
        };
        // Moved and kept rows still carry their old content. Taking the whole of `next` brings in
        // the new numbers, without which the comparison of rows in the test would fail.
        edits.takeNext = [this, &next] { rows = next; };
        applySteps(steps, edits);
    }

    std::vector<Row> rows;
};

TEST(KeyedListModel, PassesTheModelTesterThroughEveryKindOfStep)
{
    KeyList model;
    // In fatal mode a broken model rule, such as a row count that does not fit the signals, ends
    // the run at once.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::mt19937 random(11);
    int changes = 0;
    // Both ends are inclusive: a signal for rows 2 to 4 adds 3.
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &to) { changes += to.row() - from.row() + 1; });
    for (int round = 0; round < 200; ++round) {
        std::vector<KeyList::Row> next;
        for (int i = 0; i < 25; ++i) {
            // About two in three keys stay, with content 0 to 2, so neighbouring rounds share many
            // keys and mix all kinds of step.
            if (random() % 3 != 0)
                next.push_back(KeyList::Row{QString::number(i), int(random() % 3)});
        }
        std::shuffle(next.begin(), next.end(), random);
        model.show(next);
        ASSERT_EQ(model.rows, next);
        for (int i = 0; i < model.rowCount(); ++i)
            ASSERT_EQ(model.data(model.index(i), Qt::DisplayRole).toString(), next[std::size_t(i)].key);
    }
    // Guards against a run that passes without a single content change having been signalled.
    EXPECT_GT(changes, 0);
}

} // namespace
} // namespace tolvic
