/*
 * Follows the update view model's state and turns it into a screen cover for a forced update or a
 * dialog request for an optional one. setViewModel connects the state signal and evaluates the
 * current state at once through onState. After openDialog, dialogClosed has to be called before
 * another version can be offered.
 */
#include "ui/update/update_prompt.h"

#include "ui/components/screen_cover.h"
#include "ui/update/update_view_model.h"

namespace tolvic {

UpdatePrompt::UpdatePrompt(QObject *parent)
    : QObject(parent)
{
}

UpdatePrompt::~UpdatePrompt()
{
    // The cover belongs to a singleton and would stay on after this prompt is gone.
    if (m_forcedUpdateShown)
        ScreenCover::instance().setCovered(false);
}

void UpdatePrompt::setViewModel(UpdateViewModel *viewModel)
{
    if (viewModel == m_viewModel)
        return;
    disconnect(m_connection);
    m_viewModel = viewModel;
    if (m_viewModel)
        m_connection = connect(m_viewModel, &UpdateViewModel::stateChanged, this, &UpdatePrompt::onState);
    emit viewModelChanged();
    onState();
}

void UpdatePrompt::dialogClosed()
{
    if (!m_dialogOpen)
        return;
    m_dialogOpen = false;
    emit dialogOpenChanged();
}

void UpdatePrompt::onState()
{
    const UpdateState state = m_viewModel ? m_viewModel->state() : UpdateState();
    const bool forced = state.showsForcedUpdate();
    if (forced != m_forcedUpdateShown) {
        m_forcedUpdateShown = forced;
        ScreenCover::instance().setCovered(forced);
        emit forcedUpdateShownChanged();
    }
    if (!state.updateInfo || state.updateInfo->isForced || state.status != UpdateStatus::updateAvailable || m_dialogOpen)
        return;
    if (m_lastOfferedVersion == state.updateInfo->latestVersion)
        return;
    // Both fields are set before the signals, so a handler that re-enters onState does not ask
    // twice.
    m_dialogOpen = true;
    m_lastOfferedVersion = state.updateInfo->latestVersion;
    emit dialogOpenChanged();
    emit openDialog();
}

} // namespace tolvic
