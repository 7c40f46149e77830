#pragma once

#include "backend/database/tables.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// The sections of the settings screen, in the order of its sidebar (the screen uses the numbers).
enum class SettingsSection { viewProfile = 0, myAccount = 1, helpCenter = 2 };

// What the settings screen shows. Compared field by field; an equal state is not emitted again.
struct SettingsState {
    Q_GADGET
    QML_VALUE_TYPE(settingsState)
    Q_PROPERTY(int selectedSection READ selectedSectionValue)
    Q_PROPERTY(bool isLoadingUser MEMBER isLoadingUser)
    Q_PROPERTY(bool isVerifyingFace MEMBER isVerifyingFace)
    Q_PROPERTY(bool isFaceVerified MEMBER isFaceVerified)
    Q_PROPERTY(bool shouldNavigateToMessages MEMBER shouldNavigateToMessages)
    Q_PROPERTY(bool isReenrollmentActive MEMBER isReenrollmentActive)
    Q_PROPERTY(bool isReenrollmentProcessing MEMBER isReenrollmentProcessing)
    Q_PROPERTY(int reenrolledFaceFrames MEMBER reenrolledFaceFrames)
    Q_PROPERTY(int requiredFaceFrames MEMBER requiredFaceFrames)
    Q_PROPERTY(QString reenrollmentError READ reenrollmentErrorText)
    // The re-enrolment's progress, 0 to 1, and its count line ("3/20 frames captured").
    Q_PROPERTY(double reenrollmentProgress READ reenrollmentProgress)
    Q_PROPERTY(QString reenrollmentCountText READ reenrollmentCountText)
    // The signed-in user as the panes show them.
    Q_PROPERTY(QString userId READ userId)
    Q_PROPERTY(QString fullName READ fullName)
    Q_PROPERTY(QString email READ email)
    Q_PROPERTY(QString profilePicture READ profilePicture)
    Q_PROPERTY(bool hasFace READ hasFace)

public:
    SettingsSection selectedSection = SettingsSection::viewProfile;
    std::optional<User> currentUser;
    bool isLoadingUser = true;
    bool isVerifyingFace = true;
    bool isFaceVerified = false;
    bool shouldNavigateToMessages = false;
    bool isReenrollmentActive = false;
    bool isReenrollmentProcessing = false;
    int reenrolledFaceFrames = 0;
    int requiredFaceFrames = 0;
    std::optional<QString> reenrollmentError;

    // Fields not given keep their value (so the user cannot be set back to none);
    // `clearReenrollmentError` empties the error line.
    struct Changes {
        std::optional<SettingsSection> selectedSection{};
        std::optional<User> currentUser{};
        std::optional<bool> isLoadingUser{};
        std::optional<bool> isVerifyingFace{};
        std::optional<bool> isFaceVerified{};
        std::optional<bool> shouldNavigateToMessages{};
        std::optional<bool> isReenrollmentActive{};
        std::optional<bool> isReenrollmentProcessing{};
        std::optional<int> reenrolledFaceFrames{};
        std::optional<int> requiredFaceFrames{};
        std::optional<QString> reenrollmentError{};
        bool clearReenrollmentError = false;
    };
    SettingsState copyWith(const Changes &changes) const;

    int selectedSectionValue() const { return static_cast<int>(selectedSection); }
    QString reenrollmentErrorText() const { return reenrollmentError.value_or(QString()); }
    double reenrollmentProgress() const;
    QString reenrollmentCountText() const;
    QString userId() const { return currentUser ? currentUser->id : QString(); }
    QString fullName() const;
    QString email() const { return currentUser ? currentUser->email : QString(); }
    QString profilePicture() const { return currentUser ? currentUser->profilePicture.value_or(QString()) : QString(); }
    bool hasFace() const { return currentUser && currentUser->faceData.has_value(); }

    bool operator==(const SettingsState &) const = default;
};

// First and last name trimmed, the non-empty ones joined by a space; "Unknown User" when none is left.
QString settingsFullName(const QString &firstName, const QString &lastName);

} // namespace tolvic
