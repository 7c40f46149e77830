// The messages screen's view model: selection, search, the route's argument, the state's text.
#include "backend/service_registry.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/routes/app_router.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

// Drives a ConversationsViewModel and compares its state, its stateChanged count and its text
// forms with expected values. Two tests construct the model directly. The last obtains it from an
// AppRouter, so it also covers how a route's argument reaches the model and how the registry
// follows the open route. That test works on the process-wide ServiceRegistry, which it resets
// before and after its steps.
TEST(ConversationsViewModel, SelectionAndSearchChangeOneFieldEachAndEqualStatesAreNotEmitted)
{
    ConversationsViewModel model(std::nullopt);
    QSignalSpy changes(&model, &ConversationsViewModel::stateChanged);
    // The steps share one model, so each row builds on the state left by the row before. The
    // emissions column is a running total, since the spy is never cleared: selecting c1 brings it
    // to 1, selecting c1 again leaves it at 1, and the query "an" brings it to 2 with c1 still
    // selected.
    const struct {
        MessagesEvent event;
        std::optional<QString> selected;
        QString query;
        int emissions;
    } steps[] = {
        {ConversationUnselectedEvent{}, std::nullopt, QString(), 0},
        {ConversationSelectedEvent{QStringLiteral("c1")}, QStringLiteral("c1"), QString(), 1},
        {ConversationSelectedEvent{QStringLiteral("c1")}, QStringLiteral("c1"), QString(), 1},
        {SearchQueryChangedEvent{QStringLiteral("an")}, QStringLiteral("c1"), QStringLiteral("an"), 2},
        {ConversationSelectedEvent{QStringLiteral("c2")}, QStringLiteral("c2"), QStringLiteral("an"), 3},
        {SearchQueryChangedEvent{QStringLiteral("an")}, QStringLiteral("c2"), QStringLiteral("an"), 3},
        {ConversationUnselectedEvent{}, std::nullopt, QStringLiteral("an"), 4},
        {SearchQueryChangedEvent{QString()}, std::nullopt, QString(), 5},
    };
    for (const auto &step : steps) {
        model.add(step.event);
        EXPECT_EQ(model.state().selectedConversationId, step.selected) << qPrintable(toString(step.event));
        // QString treats null and empty as equal, so this does not tell the two apart.
        EXPECT_EQ(model.state().searchQuery, step.query) << qPrintable(toString(step.event));
        EXPECT_EQ(changes.count(), step.emissions) << qPrintable(toString(step.event));
        // The gate's fields never move here.
        EXPECT_TRUE(model.state().isCheckingFaceEnrollment);
        EXPECT_FALSE(model.state().isFaceEnrollmentRequired);
    }
    model.close();
    // c3 differs from the current empty selection, so an open model would emit here; the total
    // stays at the table's last value, 5.
    model.selectConversation(QStringLiteral("c3"));
    EXPECT_EQ(changes.count(), 5) << "a closed view model emits nothing";
}

TEST(ConversationsViewModel, TextForms)
{
    ConversationsViewModel model(QStringLiteral("c1"));
    EXPECT_EQ(model.state().toString(),
              QStringLiteral("MessagesState(selectedConversationId: c1, searchQuery: , isCheckingFaceEnrollment: true, "
                             "isFaceEnrollmentRequired: false, hasAcknowledgedFaceEnrollmentInstructions: false, "
                             "isFaceEnrollmentProcessing: false, enrolledFaceFrames: 0, requiredFaceFrames: 0, faceEnrollmentError: null, "
                             "shouldShowFaceEnrollmentSuccess: false)"));
    EXPECT_EQ(toString(ConversationUnselectedEvent{}), QStringLiteral("ConversationUnselectedEvent()"));
    EXPECT_EQ(toString(ConversationSelectedEvent{QStringLiteral("x")}), QStringLiteral("ConversationSelectedEvent(conversationId: x)"));
    EXPECT_EQ(toString(SearchQueryChangedEvent{QStringLiteral("q")}), QStringLiteral("SearchQueryChangedEvent(query: q)"));
    MessagesState::Changes clear;
    // Assigning an empty optional asks copyWith to clear the selection, whereas a field left
    // untouched keeps it. The check with {} still finds c1, which also shows that the clearing
    // copy left the model's own state alone.
    clear.selectedConversationId = std::optional<QString>();
    EXPECT_EQ(model.state().copyWith(clear).selectedConversationId, std::nullopt);
    EXPECT_EQ(model.state().copyWith({}).selectedConversationId, QStringLiteral("c1"));
}

TEST(ConversationsViewModel, TheRouteArgumentOpensItsConversationAndEveryOpeningStartsFresh)
{
    ServiceRegistry::instance().reset(true);
    auto router = std::make_shared<AppRouter>();
    ServiceRegistry::instance().put<ScreenNavigator>(router);
    router->replaceAll(QStringLiteral("/messages"), QStringLiteral("conv-7"));
    auto *first = qobject_cast<ConversationsViewModel *>(router->viewModelAt(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->state().selectedConversationId, QStringLiteral("conv-7"));
    // Gives the first model a query to lose: without it, the empty query expected after the next
    // opening would prove nothing.
    first->changeSearchQuery(QStringLiteral("ann"));

    router->replaceAll(QStringLiteral("/messages"));
    auto *second = qobject_cast<ConversationsViewModel *>(router->viewModelAt(0));
    // The cast gives null for a missing or differently typed model, and the lines below
    // dereference it, so the test must stop here.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->state().selectedConversationId, std::nullopt);
    EXPECT_EQ(second->state().searchQuery, QString());
    // Other screens reach the open route's view model through the registry.
    EXPECT_EQ(ServiceRegistry::instance().tryFind<ConversationsViewModel>().get(), second);

    router->replaceAll(QStringLiteral("/login"));
    EXPECT_EQ(ServiceRegistry::instance().tryFind<ConversationsViewModel>(), nullptr);
    // Drops the test's own reference first; the registry was given the same router and is reset
    // next.
    router.reset();
    ServiceRegistry::instance().reset(true);
    test::drainEvents();
}

} // namespace
} // namespace tolvic
