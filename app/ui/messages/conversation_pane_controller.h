#pragma once

#include "ui/conversation/conversation_messages_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

class ConversationMessagesViewModel;
class ConversationRepository;

// The conversation pane's own state and the conversation options it carries out after their
// dialogs: clear, delete, leave. Lives as long as the pane; work still running when the pane
// goes ends without touching it.
class ConversationPaneController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tolvic::ConversationMessagesViewModel *viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    // Files are dragged over the pane while the composer takes text.
    Q_PROPERTY(bool isDragActive READ isDragActive NOTIFY isDragActiveChanged)
    // The last face-verification state the message list reported.
    Q_PROPERTY(bool isFaceVerified READ isFaceVerified WRITE _handleFaceVerificationChanged NOTIFY isFaceVerifiedChanged)

public:
    explicit ConversationPaneController(QObject *parent = nullptr);
    ~ConversationPaneController() override;

    ConversationMessagesViewModel *viewModel() const { return m_viewModel; }
    void setViewModel(ConversationMessagesViewModel *viewModel);
    bool isDragActive() const { return m_isDragActive; }
    bool isFaceVerified() const { return m_isFaceVerified; }

    Q_INVOKABLE void _setDragActive(bool active);
    void _handleFaceVerificationChanged(bool verified);
    // A drag entered: the highlight shows only while the composer takes text.
    Q_INVOKABLE void dragEntered();

    // Logs the choice; the pane then shows the option's dialog.
    Q_INVOKABLE void optionSelected(int option);
    // "For Everyone" is offered to admins and in one-to-one conversations.
    Q_INVOKABLE bool canClearForEveryone() const;
    // The dialogs' confirmations.
    Q_INVOKABLE void clearConversation(bool forEveryone);
    Q_INVOKABLE void deleteConversation();
    Q_INVOKABLE void deleteGroup();
    Q_INVOKABLE void leaveGroup(bool clearMessages);
    // "User Info": false (with the error toast) when the other user is unknown.
    Q_INVOKABLE bool canShowUserInfo() const;

signals:
    void viewModelChanged();
    void isDragActiveChanged();
    void isFaceVerifiedChanged();

private:
    using RemoveOperation = QCoro::Task<> (ConversationRepository::*)(QString);
    // Deletes the open conversation with `remove`, then leaves it; the texts say what was removed.
    void removeOpenConversation(RemoveOperation remove, QString failureLog, QString failureToast, QString successToast);

    QPointer<ConversationMessagesViewModel> m_viewModel;
    std::shared_ptr<ConversationRepository> m_repository;
    bool m_isDragActive = false;
    bool m_isFaceVerified = false;
};

} // namespace tolvic
