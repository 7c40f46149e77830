/*
 * Builds the next sign-in state from the current one, leaving the original untouched.
 */
#include "ui/account/login_state.h"

namespace tolvic {

LoginState LoginState::copyWith(const Changes &changes) const
{
    LoginState next = *this;
    if (changes.email)
        next.email = *changes.email;
    if (changes.password)
        next.password = *changes.password;
    if (changes.loginButtonEnabled)
        next.loginButtonEnabled = *changes.loginButtonEnabled;
    if (changes.loading)
        next.loading = *changes.loading;
    // Dereferencing removes only the outer optional, so an assigned inner none clears the error,
    // while an unset outer one keeps it.
    if (changes.emailError)
        next.emailError = *changes.emailError;
    if (changes.passwordError)
        next.passwordError = *changes.passwordError;
    return next;
}

} // namespace tolvic
