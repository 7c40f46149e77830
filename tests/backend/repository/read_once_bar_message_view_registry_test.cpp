/*
 * Checks that a registry with static methods counts a conversation as open while at least one
 * registered owner shows it. Owners are told apart by address alone, so plain stack objects serve
 * as the lists.
 */
#include "backend/repository/messages/read_once_bar_message_view_registry.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

struct Token {
    int unused = 0;
};

TEST(ReadOnceBarMessageViewRegistry, TracksWhichConversationsAreShown)
{
    const Token first, second, stranger;
    const auto a = QStringLiteral("conv-a");
    const auto b = QStringLiteral("conv-b");

    EXPECT_FALSE(ReadOnceBarMessageViewRegistry::isConversationOpen(a));
    ReadOnceBarMessageViewRegistry::unregisterOwner(&stranger); // never registered: no effect

    ReadOnceBarMessageViewRegistry::registerOwner(a, &first);
    ReadOnceBarMessageViewRegistry::registerOwner(a, &second);
    ReadOnceBarMessageViewRegistry::unregisterOwner(&first);
    EXPECT_TRUE(ReadOnceBarMessageViewRegistry::isConversationOpen(a)) << "the second list still shows it";

    // A list switching conversations leaves the old one and shows the new one.
    ReadOnceBarMessageViewRegistry::registerOwner(b, &second);
    EXPECT_FALSE(ReadOnceBarMessageViewRegistry::isConversationOpen(a));
    EXPECT_TRUE(ReadOnceBarMessageViewRegistry::isConversationOpen(b));

    // Unregistering names no conversation, only the owner. This also removes the last owner, so no
    // address of a dead stack object stays in the static registry.
    ReadOnceBarMessageViewRegistry::unregisterOwner(&second);
    EXPECT_FALSE(ReadOnceBarMessageViewRegistry::isConversationOpen(b));
}

} // namespace
