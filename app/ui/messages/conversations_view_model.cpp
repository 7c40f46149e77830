#include "ui/messages/conversations_view_model.h"

namespace tolvic {

namespace {

QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

MessagesState MessagesState::copyWith(const Changes &changes) const
{
    MessagesState next = *this;
    if (changes.selectedConversationId)
        next.selectedConversationId = *changes.selectedConversationId;
    if (changes.searchQuery)
        next.searchQuery = *changes.searchQuery;
    if (changes.isCheckingFaceEnrollment)
        next.isCheckingFaceEnrollment = *changes.isCheckingFaceEnrollment;
    if (changes.isFaceEnrollmentRequired)
        next.isFaceEnrollmentRequired = *changes.isFaceEnrollmentRequired;
    if (changes.hasAcknowledgedFaceEnrollmentInstructions)
        next.hasAcknowledgedFaceEnrollmentInstructions = *changes.hasAcknowledgedFaceEnrollmentInstructions;
    if (changes.isFaceEnrollmentProcessing)
        next.isFaceEnrollmentProcessing = *changes.isFaceEnrollmentProcessing;
    if (changes.enrolledFaceFrames)
        next.enrolledFaceFrames = *changes.enrolledFaceFrames;
    if (changes.requiredFaceFrames)
        next.requiredFaceFrames = *changes.requiredFaceFrames;
    if (changes.faceEnrollmentError)
        next.faceEnrollmentError = *changes.faceEnrollmentError;
    if (changes.shouldShowFaceEnrollmentSuccess)
        next.shouldShowFaceEnrollmentSuccess = *changes.shouldShowFaceEnrollmentSuccess;
    return next;
}

QString MessagesState::toString() const
{
    return QStringLiteral("MessagesState(selectedConversationId: %1, searchQuery: %2, isCheckingFaceEnrollment: %3, "
                          "isFaceEnrollmentRequired: %4, hasAcknowledgedFaceEnrollmentInstructions: %5, isFaceEnrollmentProcessing: %6, "
                          "enrolledFaceFrames: %7, requiredFaceFrames: %8, faceEnrollmentError: %9, shouldShowFaceEnrollmentSuccess: %10)")
        .arg(optionalText(selectedConversationId), searchQuery, boolText(isCheckingFaceEnrollment), boolText(isFaceEnrollmentRequired),
             boolText(hasAcknowledgedFaceEnrollmentInstructions), boolText(isFaceEnrollmentProcessing), QString::number(enrolledFaceFrames),
             QString::number(requiredFaceFrames), optionalText(faceEnrollmentError))
        .arg(boolText(shouldShowFaceEnrollmentSuccess));
}

QString toString(const MessagesEvent &event)
{
    if (const auto *selected = std::get_if<ConversationSelectedEvent>(&event))
        return QStringLiteral("ConversationSelectedEvent(conversationId: %1)").arg(selected->conversationId);
    if (std::holds_alternative<ConversationUnselectedEvent>(event))
        return QStringLiteral("ConversationUnselectedEvent()");
    return QStringLiteral("SearchQueryChangedEvent(query: %1)").arg(std::get<SearchQueryChangedEvent>(event).query);
}

ConversationsViewModel::ConversationsViewModel(std::optional<QString> initialConversationId, QObject *parent)
    : ViewModel(parent)
{
    if (initialConversationId)
        add(ConversationSelectedEvent{*initialConversationId});
}

void ConversationsViewModel::emitState(MessagesState next)
{
    tolvic::emitState(this, m_state, std::move(next), &ConversationsViewModel::stateChanged);
}

void ConversationsViewModel::add(const MessagesEvent &event)
{
    if (const auto *selected = std::get_if<ConversationSelectedEvent>(&event)) {
        MessagesState::Changes changes;
        changes.selectedConversationId = std::optional<QString>(selected->conversationId);
        emitState(m_state.copyWith(changes));
    } else if (std::holds_alternative<ConversationUnselectedEvent>(event)) {
        MessagesState::Changes changes;
        changes.selectedConversationId = std::optional<QString>();
        emitState(m_state.copyWith(changes));
    } else {
        MessagesState::Changes changes;
        changes.searchQuery = std::get<SearchQueryChangedEvent>(event).query;
        emitState(m_state.copyWith(changes));
    }
}

} // namespace tolvic
