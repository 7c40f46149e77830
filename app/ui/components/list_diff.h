#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace tolvic {

// One step that turns a list into the next one. Indices are those of the list as it stands when
// the step is applied, after every earlier step.
struct ListDiffStep {
    enum Kind { remove, insert, move, change };
    Kind kind = remove;
    // remove: rows [first, first + count); insert: new rows [first, first + count) taken from
    // `source` onwards of the next list; move: row `first` goes to index `to` (its index once
    // moved); change: row `first` keeps its key but not its content.
    int first = 0;
    int count = 1;
    int to = 0;
    int source = 0;
    bool operator==(const ListDiffStep &) const = default;
};

// The steps from `before` to `after` (keys unique within each list): removals from the back,
// then, in the order of `after`, the rows that must move or are new, each put right behind its
// predecessor, and last the rows whose content differs (`sameContent` compares an old and a new
// row of the same key). Rows on the longest run that keeps its relative order never move.
std::vector<ListDiffStep> diffKeyedLists(const std::vector<QString> &before, const std::vector<QString> &after,
                                         const std::function<bool(int beforeIndex, int afterIndex)> &sameContent);

} // namespace tolvic
