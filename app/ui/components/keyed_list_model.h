#pragma once

#include "ui/components/list_diff.h"

#include <QAbstractListModel>

#include <functional>
#include <vector>

namespace tolvic {

// A list model whose rows are replaced by whole new lists: the steps between the shown list and
// the next one are worked out off the UI thread (diffKeyedLists) and applied here as removals,
// insertions, moves and changes, never as a reset. Subclasses keep their rows and say how to
// carry out each step on them.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(bool updating READ isUpdating NOTIFY updatingChanged)

public:
    explicit KeyedListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override = 0;
    // A next list is being compared with the shown one or waits for its turn.
    bool isUpdating() const { return m_updating; }
    // Set by the owner while it works out the next list; clearing it emits settled.
    void setUpdating(bool updating);

signals:
    void countChanged();
    void updatingChanged();
    // The shown rows are the latest list handed in.
    void settled();

protected:
    struct RowEdits {
        std::function<void(int first, int count)> remove;
        // Rows [source, source + count) of the next list, inserted at `first`.
        std::function<void(int first, int source, int count)> insert;
        std::function<void(int from, int to)> move;
        // Takes the next list's rows as they are (same keys, same order by now).
        std::function<void()> takeNext;
    };

    // Applies the steps with the model's signals around each edit.
    void applySteps(const std::vector<ListDiffStep> &steps, const RowEdits &edits);

private:
    bool m_updating = false;
};

} // namespace tolvic
