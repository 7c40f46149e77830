/*
 * Derives new settings states from old ones and computes the texts and numbers the screen shows
 * from them. A state is not edited in place: copyWith copies it and lays the given changes over
 * the copy, so the caller can still compare old and new.
 */
#include "ui/settings/settings_state.h"

namespace tolvic {

SettingsState SettingsState::copyWith(const Changes &changes) const
{
    SettingsState next = *this;
    if (changes.selectedSection)
        next.selectedSection = *changes.selectedSection;
    if (changes.currentUser)
        next.currentUser = changes.currentUser;
    if (changes.isLoadingUser)
        next.isLoadingUser = *changes.isLoadingUser;
    if (changes.isVerifyingFace)
        next.isVerifyingFace = *changes.isVerifyingFace;
    if (changes.isFaceVerified)
        next.isFaceVerified = *changes.isFaceVerified;
    if (changes.shouldNavigateToMessages)
        next.shouldNavigateToMessages = *changes.shouldNavigateToMessages;
    if (changes.isReenrollmentActive)
        next.isReenrollmentActive = *changes.isReenrollmentActive;
    if (changes.isReenrollmentProcessing)
        next.isReenrollmentProcessing = *changes.isReenrollmentProcessing;
    if (changes.reenrolledFaceFrames)
        next.reenrolledFaceFrames = *changes.reenrolledFaceFrames;
    if (changes.requiredFaceFrames)
        next.requiredFaceFrames = *changes.requiredFaceFrames;
    if (changes.reenrollmentError)
        next.reenrollmentError = changes.reenrollmentError;
    // Comes after the assignment above, so the clear flag wins when a change carries both a new
    // error and the flag.
    if (changes.clearReenrollmentError)
        next.reenrollmentError.reset();
    return next;
}

double SettingsState::reenrollmentProgress() const
{
    // Before an enrolment starts the required count is 0; this avoids the division by zero. With 3
    // of 20 frames the result is 0.15.
    if (requiredFaceFrames <= 0)
        return 0;
    return static_cast<double>(reenrolledFaceFrames) / requiredFaceFrames;
}

QString SettingsState::reenrollmentCountText() const
{
    return QStringLiteral("%1/%2 frames captured").arg(reenrolledFaceFrames).arg(requiredFaceFrames);
}

QString SettingsState::fullName() const
{
    // Without a user the name is empty; "Unknown User" is for a user whose names are blank.
    return currentUser ? settingsFullName(currentUser->firstName, currentUser->lastName) : QString();
}

QString settingsFullName(const QString &firstName, const QString &lastName)
{
    QStringList parts;
    // " Ann " and "" give "Ann", with no stray space.
    for (const QString &part : {firstName.trimmed(), lastName.trimmed()}) {
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.isEmpty() ? QStringLiteral("Unknown User") : parts.join(QLatin1Char(' '));
}

} // namespace tolvic
