#pragma once

#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <variant>

namespace tolvic {

// The messages screen's state: the open conversation, the sidebar's search text and the state of
// the face-enrolment gate (whose events come with the gate).
struct MessagesState {
    std::optional<QString> selectedConversationId;
    QString searchQuery;
    bool isCheckingFaceEnrollment = true;
    bool isFaceEnrollmentRequired = false;
    bool hasAcknowledgedFaceEnrollmentInstructions = false;
    bool isFaceEnrollmentProcessing = false;
    int enrolledFaceFrames = 0;
    int requiredFaceFrames = 0;
    std::optional<QString> faceEnrollmentError;
    bool shouldShowFaceEnrollmentSuccess = false;

    // Fields not given keep their value; the nullable ones take an explicit none.
    struct Changes {
        std::optional<std::optional<QString>> selectedConversationId{};
        std::optional<QString> searchQuery{};
        std::optional<bool> isCheckingFaceEnrollment{};
        std::optional<bool> isFaceEnrollmentRequired{};
        std::optional<bool> hasAcknowledgedFaceEnrollmentInstructions{};
        std::optional<bool> isFaceEnrollmentProcessing{};
        std::optional<int> enrolledFaceFrames{};
        std::optional<int> requiredFaceFrames{};
        std::optional<std::optional<QString>> faceEnrollmentError{};
        std::optional<bool> shouldShowFaceEnrollmentSuccess{};
    };
    MessagesState copyWith(const Changes &changes) const;
    bool operator==(const MessagesState &) const = default;
    QString toString() const;
};

struct ConversationSelectedEvent {
    QString conversationId;
    bool operator==(const ConversationSelectedEvent &) const = default;
};
struct ConversationUnselectedEvent {
    bool operator==(const ConversationUnselectedEvent &) const = default;
};
struct SearchQueryChangedEvent {
    QString query;
    bool operator==(const SearchQueryChangedEvent &) const = default;
};
using MessagesEvent = std::variant<ConversationSelectedEvent, ConversationUnselectedEvent, SearchQueryChangedEvent>;
QString toString(const MessagesEvent &event);

// The view model of "/messages": which conversation is open and what the sidebar searches for.
// Made by the route's binding with the route's argument, a conversation id that is opened at once.
class ConversationsViewModel : public ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /messages route")
    Q_PROPERTY(QString selectedConversationId READ selectedConversationIdText NOTIFY stateChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY stateChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY stateChanged)

public:
    explicit ConversationsViewModel(std::optional<QString> initialConversationId, QObject *parent = nullptr);

    const MessagesState &state() const { return m_state; }
    void add(const MessagesEvent &event);

    QString selectedConversationIdText() const { return m_state.selectedConversationId.value_or(QString()); }
    bool hasSelection() const { return m_state.selectedConversationId.has_value(); }
    QString searchQuery() const { return m_state.searchQuery; }

    Q_INVOKABLE void selectConversation(const QString &conversationId) { add(ConversationSelectedEvent{conversationId}); }
    Q_INVOKABLE void unselectConversation() { add(ConversationUnselectedEvent{}); }
    Q_INVOKABLE void changeSearchQuery(const QString &query) { add(SearchQueryChangedEvent{query}); }

signals:
    void stateChanged();

private:
    void emitState(MessagesState next);

    MessagesState m_state;
};

} // namespace tolvic
