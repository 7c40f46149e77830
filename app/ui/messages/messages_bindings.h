#pragma once

namespace tolvic {

// The /messages route's binding: registers a lazy factory of ConversationsViewModel that reads
// the route's argument (a conversation id text, or none) the first time it is asked for.
// The view model gets the face-enrolment gate with the registry's face service, cameras and the
// sign-in's user repository.
struct MessagesBindings {
    static void dependencies();
    static void unbind();

    // For test programs only (the screen driver's --skip-face-enrollment, for flows that are not
    // about faces): whether the view model gets the gate; on unless switched off.
    static void setFaceEnrollmentGateEnabled(bool enabled);
};

} // namespace tolvic
