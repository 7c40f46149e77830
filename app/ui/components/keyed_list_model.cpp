/*
 * Plays a list diff into a Qt list model, so that views see single row changes instead of a reset.
 * applySteps wraps each structural edit made through RowEdits in Qt's begin and end calls, and
 * reports changed rows last. setUpdating keeps a separate busy flag and emits settled when it
 * drops.
 */
#include "ui/components/keyed_list_model.h"

namespace tolvic {

KeyedListModel::KeyedListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void KeyedListModel::applySteps(const std::vector<ListDiffStep> &steps, const RowEdits &edits)
{
    const int countBefore = rowCount();
    std::vector<int> changed;
    for (const ListDiffStep &step : steps) {
        switch (step.kind) {
        case ListDiffStep::remove:
            // Qt takes an inclusive last row: first 2 with count 3 removes rows 2 to 4.
            beginRemoveRows(QModelIndex(), step.first, step.first + step.count - 1);
            edits.remove(step.first, step.count);
            endRemoveRows();
            break;
        case ListDiffStep::insert:
            beginInsertRows(QModelIndex(), step.first, step.first + step.count - 1);
            edits.insert(step.first, step.source, step.count);
            endInsertRows();
            break;
        case ListDiffStep::move:
            // Qt wants the row to insert before, counted with the moved row still in place: 1 to 3
            // passes 4, 3 to 1 passes 1.
            beginMoveRows(QModelIndex(), step.first, step.first, QModelIndex(), step.to > step.first ? step.to + 1 : step.to);
            edits.move(step.first, step.to);
            endMoveRows();
            break;
        case ListDiffStep::change:
            // Signalled only after all steps and takeNext, so the index must be valid in the final
            // list.
            changed.push_back(step.first);
            break;
        }
    }
    edits.takeNext();
    // Runs of neighbouring changed rows go out as one range each.
    for (std::size_t i = 0; i < changed.size();) {
        std::size_t j = i;
        // Changed rows 2, 3, 4, 7 give the ranges 2 to 4 and 7 to 7.
        while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1)
            ++j;
        emit dataChanged(index(changed[i]), index(changed[j]));
        i = j + 1;
    }
    if (rowCount() != countBefore)
        emit countChanged();
}

void KeyedListModel::setUpdating(bool updating)
{
    if (m_updating == updating)
        return;
    m_updating = updating;
    emit updatingChanged();
    if (!updating)
        emit settled();
}

} // namespace tolvic
