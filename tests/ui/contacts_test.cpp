// The contacts screen's view model: the refresh when it opens, the search text, and the
// "Message" action that opens a conversation (one at a time), with its failures.
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "conversation_fakes.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/contacts/contacts_bindings.h"
#include "ui/contacts/contacts_view_model.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

// Shared setup for the contacts tests. `world` is declared first, so it is built before the
// constructor body asks the registry for a repository, and it is destroyed after the other
// members.
class ContactsTest : public ::testing::Test {
protected:
    ContactsTest()
    {
        // Wraps the registry's repository, so reads still reach the test database while changes
        // are recorded and held or failed on demand.
        conversations = std::make_shared<test::RecordingConversationRepository>(ServiceRegistry::instance().find<ConversationRepository>());
        toasts.makeActive();
    }

    // The sync callback captures the fixture and reads `syncFailure` when it runs, so a test can
    // set a failure after the view model exists. The counter goes up before the throw, so a failed
    // sync is counted too. The view model must not outlive the fixture.
    std::unique_ptr<ContactsViewModel> make()
    {
        return std::make_unique<ContactsViewModel>(conversations, navigator, [this]() -> QCoro::Task<> {
            ++syncs;
            if (syncFailure)
                std::rethrow_exception(syncFailure);
            co_return;
        });
    }
    // Joins each toast as "title: message", in row order, so one string comparison covers both
    // parts.
    QStringList toastTexts() const
    {
        QStringList out;
        for (int i = 0; i < toasts.rowCount(); ++i)
            out.append(toasts.titleAt(i) + QStringLiteral(": ") + toasts.messageAt(i));
        return out;
    }

    test::ScreenWorld world;
    std::shared_ptr<test::RecordingConversationRepository> conversations;
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    ToastHost toasts;
    int syncs = 0;
    std::exception_ptr syncFailure;
};

TEST_F(ContactsTest, EachRefreshRunsOneFullSyncAndAFailureShowsNothing)
{
    auto contacts = make();
    contacts->userRefresh();
    test::drainEvents();
    EXPECT_EQ(syncs, 1);
    syncFailure = std::make_exception_ptr(NetworkException(QStringLiteral("offline")));
    contacts->userRefresh();
    test::drainEvents();
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(toasts.rowCount(), 0);
    // Comparing with a default-constructed state shows that the failed sync left no trace there,
    // just as the row count shows no toast.
    EXPECT_EQ(contacts->state(), ContactsState());
}

TEST_F(ContactsTest, SearchTextBecomesTheFilterAsGiven)
{
    auto contacts = make();
    int emitted = 0;
    QObject::connect(contacts.get(), &ContactsViewModel::stateChanged, [&] { ++emitted; });
    contacts->searchQueryUpdated(QStringLiteral("bo"));
    // Repeating the same text must not signal again: two calls, but `emitted` stays at 1.
    contacts->searchQueryUpdated(QStringLiteral("bo"));
    EXPECT_EQ(contacts->filter(), QStringLiteral("bo"));
    EXPECT_EQ(emitted, 1);
    contacts->searchQueryUpdated(QString());
    EXPECT_EQ(contacts->filter(), QString());
}

TEST_F(ContactsTest, MessageOpensTheConversationOnceEvenWhenPressedTwice)
{
    auto contacts = make();
    // With the gate closed, the first action stays suspended inside the repository, which makes
    // the loading state observable and lets the later presses arrive while it runs.
    conversations->gate.close();
    contacts->actionSelected(QStringLiteral("bob"), QStringLiteral("Message"));
    EXPECT_TRUE(contacts->isLoading());
    // A double click, and a press on another contact, while the first runs: ignored.
    contacts->actionSelected(QStringLiteral("bob"), QStringLiteral("Message"));
    contacts->actionSelected(QStringLiteral("ann"), QStringLiteral("Message"));
    // Any other label does nothing.
    contacts->actionSelected(QStringLiteral("bob"), QStringLiteral("Call"));
    // The fake records a call before it waits at the gate, so a second request would already show
    // here even though nothing has finished.
    EXPECT_EQ(conversations->calls.size(), 1);
    EXPECT_TRUE(navigator->steps.isEmpty());

    conversations->gate.open();
    test::drainEvents();
    ASSERT_EQ(navigator->steps.size(), 1);
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("replaceAll"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/messages"));
    // No id was set for this user, so the fake answers with its default: "c-" + "bob" gives
    // "c-bob".
    EXPECT_EQ(navigator->steps[0].argument, QVariant(QStringLiteral("c-bob")));
    EXPECT_FALSE(contacts->isLoading());

    // Free again for the next action.
    contacts->actionSelected(QStringLiteral("ann"), QStringLiteral("Message"));
    test::drainEvents();
    EXPECT_EQ(conversations->calls.size(), 2);
}

TEST_F(ContactsTest, AFailedMessageActionShowsTheFailureAndStaysOnTheScreen)
{
    // Each exception type is worded differently: the text exception gains an "Exception: " prefix,
    // the GraphQL one shows its message alone, and the network one puts a retry hint before its
    // detail.
    const struct {
        std::exception_ptr failure;
        const char *toast;
    } cases[] = {
        {std::make_exception_ptr(TextException(QStringLiteral("Unable to create conversation!"))),
         "Error: Exception: Unable to create conversation!"},
        {std::make_exception_ptr(GraphQLException(QStringLiteral("Not allowed"))), "Error: Not allowed"},
        {std::make_exception_ptr(NetworkException(QStringLiteral("refused"))), "Error: Network error. Please try again later: refused"},
    };
    for (const auto &c : cases) {
        auto contacts = make();
        conversations->failures[QStringLiteral("fetchOneOnOneConversationId")] = c.failure;
        contacts->actionSelected(QStringLiteral("bob"), QStringLiteral("Message"));
        test::drainEvents();
        // The toast host is shared by all three cases and earlier toasts may still be listed, so
        // the check asks for at least one row and compares only the last.
        ASSERT_GE(toasts.rowCount(), 1);
        EXPECT_EQ(toastTexts().last(), QString::fromUtf8(c.toast));
        EXPECT_TRUE(navigator->steps.isEmpty());
        EXPECT_FALSE(contacts->isLoading());
    }
}

TEST_F(ContactsTest, AnExistingOneToOneConversationOpensWithoutTheServer)
{
    // The real repository finds the stored conversation; no server is reachable in this world.
    world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    // The stored id differs from the "c-bob" the fake would give, so the final check proves the
    // answer came from the database.
    world.addConversation(QStringLiteral("c-stored"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("bob")}, test::localTime(2026, 3, 1, 8, 0));
    // Takes the repository straight from the registry instead of the recording wrapper, so the
    // real lookup runs.
    ContactsViewModel contacts(ServiceRegistry::instance().find<ConversationRepository>(), navigator, []() -> QCoro::Task<> { co_return; });
    contacts.actionSelected(QStringLiteral("bob"), QStringLiteral("Message"));
    // Waits for either outcome, so a failure ends the wait early and the next assertion prints the
    // toast text as the reason.
    ASSERT_TRUE(test::processEventsUntil([&] { return !navigator->steps.isEmpty() || toasts.rowCount() > 0; }));
    ASSERT_EQ(navigator->steps.size(), 1) << qPrintable(toastTexts().join(u'\n'));
    EXPECT_EQ(navigator->steps[0].argument, QVariant(QStringLiteral("c-stored")));
}

TEST_F(ContactsTest, TheRouteBindingMakesAFreshViewModelPerVisit)
{
    ServiceRegistry::instance().put<ScreenNavigator>(navigator);
    ContactsBindings::dependencies();
    // Holding `first` keeps the old view model alive, so the second one cannot reuse its address
    // and make the inequality check misleading.
    const auto first = ServiceRegistry::instance().find<ContactsViewModel>();
    // Leaves text behind on purpose: if the second visit got the same view model, its filter would
    // still be "bo".
    first->searchQueryUpdated(QStringLiteral("bo"));
    ContactsBindings::unbind();
    ContactsBindings::dependencies();
    const auto second = ServiceRegistry::instance().find<ContactsViewModel>();
    EXPECT_NE(first, second);
    EXPECT_EQ(second->filter(), QString());
    ContactsBindings::unbind();
    // The registry is shared beyond this test, so the navigator registered above is taken out
    // again, after the view model's binding is gone.
    ServiceRegistry::instance().remove<ScreenNavigator>();
}

} // namespace
} // namespace tolvic
