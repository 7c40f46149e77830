/*
 * Turns two keyed lists into the steps between them. diffKeyedLists emits removals first, then
 * replays each move and insertion on a scratch list, `working`, so that an index it emits fits the
 * list as it stands when that step's turn comes. The steps are therefore only valid when applied
 * in the order returned. longestIncreasingRun picks the kept rows that can stay put, which leaves
 * moves for the others alone.
 */
#include "ui/components/list_diff.h"

#include <QHash>

#include <algorithm>

namespace tolvic {

namespace {

// Indices into `sequence` of one longest strictly increasing subsequence (patience sorting).
std::vector<int> longestIncreasingRun(const std::vector<int> &sequence)
{
    std::vector<int> tails; // index into sequence of the smallest tail of each length
    std::vector<int> previous(sequence.size(), -1);
    for (int i = 0; i < int(sequence.size()); ++i) {
        const int value = sequence[std::size_t(i)];
        // Finds the first tail that is not smaller than the value, so an equal value replaces a
        // tail and the run stays strictly increasing. For 2, 0, 1 the 0 replaces the 2, the 1 is
        // appended behind it, and the result is the indices 1 and 2.
        const auto it =
            std::lower_bound(tails.begin(), tails.end(), value, [&](int tail, int v) { return sequence[std::size_t(tail)] < v; });
        if (it != tails.begin())
            previous[std::size_t(i)] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<int> run;
    // The tails themselves need not form one run, so the run is read back through the `previous`
    // links from its last element and then reversed.
    for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = previous[std::size_t(i)])
        run.push_back(i);
    std::reverse(run.begin(), run.end());
    return run;
}

} // namespace

std::vector<ListDiffStep> diffKeyedLists(const std::vector<QString> &before, const std::vector<QString> &after,
                                         const std::function<bool(int, int)> &sameContent)
{
    std::vector<ListDiffStep> steps;
    // A first load: one insertion, without the search for each row's place below (linear in
    // the rows placed so far).
    if (before.empty()) {
        if (!after.empty())
            steps.push_back(ListDiffStep{ListDiffStep::insert, 0, int(after.size()), 0, 0});
        return steps;
    }
    QHash<QString, int> afterIndex;
    afterIndex.reserve(qsizetype(after.size()));
    for (int i = 0; i < int(after.size()); ++i)
        afterIndex.insert(after[std::size_t(i)], i);

    // Removals, from the back, in runs.
    std::vector<QString> working;
    working.reserve(before.size());
    // Going from the back keeps the smaller indices valid while rows are taken out.
    for (int i = int(before.size()) - 1; i >= 0; --i) {
        if (afterIndex.contains(before[std::size_t(i)]))
            continue;
        // A removal just in front of the last one extends it downwards. From a, b, c, d to a, d,
        // row 2 gives a removal at 2, then row 1 turns it into first 1, count 2.
        if (!steps.empty() && steps.back().kind == ListDiffStep::remove && steps.back().first == i + 1) {
            steps.back().first = i;
            ++steps.back().count;
        } else {
            steps.push_back(ListDiffStep{ListDiffStep::remove, i, 1, 0, 0});
        }
    }
    // The list as it stands once the removals are applied; the steps below are worked out against
    // it.
    for (int i = 0; i < int(before.size()); ++i) {
        if (afterIndex.contains(before[std::size_t(i)])) {
            working.push_back(before[std::size_t(i)]);
        }
    }

    // Which kept rows stay where they are: the longest run already in the new order.
    std::vector<int> targets;
    targets.reserve(working.size());
    for (const QString &key : working)
        targets.push_back(afterIndex.value(key));
    QHash<QString, bool> stays;
    for (int i : longestIncreasingRun(targets))
        stays.insert(working[std::size_t(i)], true);

    QHash<QString, int> beforeIndex;
    beforeIndex.reserve(qsizetype(before.size()));
    for (int i = 0; i < int(before.size()); ++i)
        beforeIndex.insert(before[std::size_t(i)], i);

    // In the new order, every row that is new or must move goes right behind its predecessor.
    for (int i = 0; i < int(after.size()); ++i) {
        const QString &key = after[std::size_t(i)];
        if (stays.contains(key))
            continue;
        int target = 0;
        if (i > 0) {
            // The predecessor is in `working` by now: it was either kept from the old list or
            // inserted in an earlier round.
            const auto predecessor = std::find(working.begin(), working.end(), after[std::size_t(i) - 1]);
            target = int(predecessor - working.begin()) + 1;
        }
        if (!beforeIndex.contains(key)) {
            ListDiffStep *last = steps.empty() ? nullptr : &steps.back();
            // Two new rows share a step only if they are neighbours both in the list and in the
            // next list's rows, since one step copies one unbroken range.
            if (last && last->kind == ListDiffStep::insert && last->first + last->count == target && last->source + last->count == i)
                ++last->count;
            else
                steps.push_back(ListDiffStep{ListDiffStep::insert, target, 1, 0, i});
            working.insert(working.begin() + target, key);
            continue;
        }
        const int from = int(std::find(working.begin(), working.end(), key) - working.begin());
        // Taking the row out first shifts the rows behind it down by one. From a, b, c to b, c, a,
        // row a has from 0 and target 3, so it moves to 2.
        const int to = from < target ? target - 1 : target;
        if (from != to) {
            steps.push_back(ListDiffStep{ListDiffStep::move, from, 1, to, 0});
            QString moved = working[std::size_t(from)];
            working.erase(working.begin() + from);
            working.insert(working.begin() + to, std::move(moved));
        }
    }

    // Changes come last because `i` is the row's index only once the list has its final order. New
    // rows have no old content to compare and are skipped.
    for (int i = 0; i < int(after.size()); ++i) {
        const auto old = beforeIndex.find(after[std::size_t(i)]);
        if (old != beforeIndex.end() && !sameContent(old.value(), i))
            steps.push_back(ListDiffStep{ListDiffStep::change, i, 1, 0, 0});
    }
    return steps;
}

} // namespace tolvic
