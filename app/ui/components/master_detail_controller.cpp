/*
 * Stores the view in a guarded pointer and emits detailChanged on each call, even when the view is
 * the same.
 */
#include "ui/components/master_detail_controller.h"

namespace tolvic {

MasterDetailController::MasterDetailController(QObject *parent)
    : QObject(parent)
{
}

void MasterDetailController::showDetail(QObject *view)
{
    m_detail = view;
    emit detailChanged();
}

void MasterDetailController::clearDetail()
{
    m_detail = nullptr;
    emit detailChanged();
}

} // namespace tolvic
