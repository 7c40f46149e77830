#pragma once

#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tolvic {

class ConversationRepository;

// The new-conversation dialog: its search text (trimmed) and the opening of the one-to-one
// conversation with a tapped contact, created on the server when there is none. One opening at
// a time; a dialog closed meanwhile (the view model closed) selects nothing and shows nothing.
class NewConversationViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString searchText READ searchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    // Takes the conversation repository from the service registry.
    explicit NewConversationViewModel(QObject *parent = nullptr);
    NewConversationViewModel(std::shared_ptr<ConversationRepository> conversations, QObject *parent = nullptr);
    ~NewConversationViewModel() override;

    QString searchText() const { return m_searchText; }
    bool isLoading() const { return m_isLoading; }

    // The search field's text, trimmed.
    Q_INVOKABLE void updateSearchText(const QString &text);
    // A tap on a contact: ignored while one is being opened.
    Q_INVOKABLE void openConversation(const QString &userId);

    // Used by the running task.
    void finishOpening(const QString &conversationId, bool failed);

signals:
    void searchTextChanged();
    void isLoadingChanged();
    // The conversation is there: the dialog closes and the messages screen selects it.
    void conversationOpened(const QString &conversationId);

private:
    void setLoading(bool loading);

    std::shared_ptr<ConversationRepository> m_conversations;
    QString m_searchText;
    bool m_isLoading = false;
};

} // namespace tolvic
