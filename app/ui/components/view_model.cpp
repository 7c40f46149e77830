/*
 * Closes a view model: teardown first, while emitState still emits, then flag and signal.
 */
#include "ui/components/view_model.h"

namespace tolvic {

ViewModel::ViewModel(QObject *parent)
    : QObject(parent)
{
}

void ViewModel::close()
{
    if (m_closed)
        return;
    onClose();
    m_closed = true;
    emit closedChanged();
}

} // namespace tolvic
