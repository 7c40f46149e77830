#pragma once

namespace tolvic {

// The /messages route's binding: registers a lazy factory of ConversationsViewModel that reads
// the route's argument (a conversation id text, or none) the first time it is asked for.
// The view model gets the face-enrolment gate with the registry's face service, cameras and the
// sign-in's user repository, unless the route table was made without it.
struct MessagesBindings {
    // Off only in test programs whose flows are not about faces (the screen driver's
    // --skip-face-enrollment).
    bool faceEnrollmentGate = true;

    void dependencies() const;
    static void unbind();
};

} // namespace tolvic
