#pragma once

#include "ui/update/update_view_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// The root view's hook on the update state: asks for the update dialog at most once per
// version in this process (never for a forced update), and says when the forced-update screen
// covers the application (and so the ScreenCover).
class UpdatePrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tolvic::UpdateViewModel *viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    Q_PROPERTY(bool forcedUpdateShown READ forcedUpdateShown NOTIFY forcedUpdateShownChanged)
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY dialogOpenChanged)

public:
    explicit UpdatePrompt(QObject *parent = nullptr);
    ~UpdatePrompt() override;

    UpdateViewModel *viewModel() const { return m_viewModel; }
    void setViewModel(UpdateViewModel *viewModel);
    bool forcedUpdateShown() const { return m_forcedUpdateShown; }
    bool dialogOpen() const { return m_dialogOpen; }

    // The dialog closed, whatever its result.
    Q_INVOKABLE void dialogClosed();

signals:
    void viewModelChanged();
    void forcedUpdateShownChanged();
    void dialogOpenChanged();
    // Open the update dialog now.
    void openDialog();

private:
    void onState();

    QPointer<UpdateViewModel> m_viewModel;
    QMetaObject::Connection m_connection;
    bool m_forcedUpdateShown = false;
    bool m_dialogOpen = false;
    std::optional<QString> m_lastOfferedVersion;
};

} // namespace tolvic
