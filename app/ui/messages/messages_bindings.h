#pragma once

namespace tolvic {

// The /messages route's binding: registers a lazy factory of ConversationsViewModel that reads
// the route's argument (a conversation id text, or none) the first time it is asked for.
struct MessagesBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
