#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace tolvic {

// The process-wide preferences: the signed-in user and device, the session's tokens, the
// tenant's resolved addresses, the dismissed update version and, per account, the device id of
// this installation. One box, "<ENV_NAME>-GLOBAL_PREFS", opened once by init.
//
// Writers change the box's in-memory view before they return; a failed file write is logged,
// not reported, and the box takes its change back. Every operation before init fails.
// A write of several keys that is cut short keeps a prefix of its frames: the keys are ordered
// so that every prefix is safe (never signed in without a device id, never an access token
// without the refresh token that goes with it).
// The tokens are sealed under this installation's token key before they reach the box.
class Prefs {
public:
    // Opens the box (creating its file when missing) and readies the token key.
    static QCoro::Task<void> init();

    static std::optional<QString> loggedInUserId();
    static std::optional<QString> loggedInDeviceId();
    static bool isLoggedIn();
    static void setLoggedInIds(const QString &userId, const QString &deviceId, const QString &email);
    // Forgets the signed-in user and the tokens; the tenant addresses and device ids stay.
    static void clearLoggedInIds();
    // As clearLoggedInIds, but the signed-in e-mail address stays (a stored sign-in that could
    // not be resumed: the user signs in again).
    static void clearLoggedInIdsKeepingEmail();
    static std::optional<QString> loggedInEmail();

    static void updateTokens(const QString &accessToken, const QString &refreshToken);
    // (access token, refresh token); a sealed value that no longer opens reads as none.
    static std::pair<std::optional<QString>, std::optional<QString>> getTokens();

    static void setPocUrls(const QString &gatewayUrl, const QString &syncUrl, const QString &companyName,
                           const std::optional<QString> &organizationId, const QString &wsUrl, const QString &newWsUrl);
    // The resolved tenant addresses when the configuration names a tenant-resolution address,
    // else the configuration's own.
    static std::optional<QString> gatewayUrl();
    static std::optional<QString> wsUrl();
    static std::optional<QString> newWsUrl();
    static std::optional<QString> organizationId();

    static std::optional<QString> deviceId(const QString &email, bool legacy = false);
    static void setDeviceId(const QString &email, const QString &deviceId);
    static void removeDeviceId(const QString &email);

    static std::optional<QString> lastDismissedUpdateVersion();
    static void setLastDismissedUpdateVersion(const QString &version);

    // The box's name, fixed at its first use.
    static QString boxName();
    // Closes the box and forgets its name and key (tests, and a process that ends).
    static void reset();

private:
    static QString deviceIdKey(const QString &email);
};

} // namespace tolvic
