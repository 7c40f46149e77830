#pragma once

#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class ConversationRepository;
class ScreenNavigator;

// The contacts screen's state: the search text handed to the contact list, and whether a
// "Message" action is under way.
struct ContactsState {
    QString filter;
    bool isLoading = false;

    struct Changes {
        std::optional<QString> filter;
        std::optional<bool> isLoading;
    };
    ContactsState copyWith(const Changes &changes) const;
    bool operator==(const ContactsState &) const = default;
};

// The contacts screen (route "/contacts"): refreshes contacts and conversations from the server
// when it opens, keeps the search text, and opens the one-to-one conversation with a contact
// whose "Message" button was pressed, creating it on the server when there is none yet. One
// "Message" action runs at a time: a second press while one runs is ignored.
class ContactsViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /contacts route")
    Q_PROPERTY(QString filter READ filter NOTIFY stateChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)

public:
    // Runs the full data sync of the signed-in user.
    using SyncAll = std::function<QCoro::Task<>()>;

    // `syncAll` defaults to the full data sync over the registered database and client.
    ContactsViewModel(std::shared_ptr<ConversationRepository> conversations, std::shared_ptr<ScreenNavigator> navigator,
                      SyncAll syncAll = {}, QObject *parent = nullptr);
    ~ContactsViewModel() override;

    const ContactsState &state() const { return m_state; }
    QString filter() const { return m_state.filter; }
    bool isLoading() const { return m_state.isLoading; }

    // ContactsEvent.userRefresh(), .searchQueryUpdated(text), .actionSelected(userId, action).
    Q_INVOKABLE void userRefresh();
    Q_INVOKABLE void searchQueryUpdated(const QString &text);
    Q_INVOKABLE void actionSelected(const QString &userId, const QString &action);

    // The text a failure of the "Message" action shows: a server's message as it came, a
    // network failure's own text, any other failure "Exception: " and its message.
    static QString failureText(const std::exception_ptr &error);

    // Used by the running tasks.
    void finishAction();

signals:
    void stateChanged();

private:
    void emitState(ContactsState next);

    std::shared_ptr<ConversationRepository> m_conversations;
    std::weak_ptr<ScreenNavigator> m_navigator;
    SyncAll m_syncAll;
    ContactsState m_state;
};

} // namespace tolvic
