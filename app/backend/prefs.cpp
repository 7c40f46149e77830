/*
 * Keeps the process-wide preferences as text entries in one box, held in a single static State
 * together with the box's name and the token key. Prefs::init has to finish first, because reads
 * and writes go through box(), which throws while no open box is stored. Writes and deletes go out
 * as batches whose BoxException is logged and not passed on. Tokens take one more step, sealed on
 * the way in and opened on the way out, and the address getters choose between stored entries and
 * the app configuration.
 */
#include "backend/prefs.h"

#include "backend/app_config.h"
#include "backend/box/box_exception.h"
#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "backend/secrets/secret_cipher.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"

#include <vector>

namespace tolvic {

namespace {

const QString kLoggedInUserId = QStringLiteral("logged_in_user_id");
const QString kLoggedInDeviceId = QStringLiteral("logged_in_device_id");
const QString kLoggedInEmail = QStringLiteral("logged_in_email");
const QString kAccessToken = QStringLiteral("access_token");
const QString kRefreshToken = QStringLiteral("refresh_token");
const QString kGatewayUrl = QStringLiteral("gateway_url");
const QString kSyncUrl = QStringLiteral("sync_url");
const QString kCompanyName = QStringLiteral("company_name");
const QString kWsUrl = QStringLiteral("ws_url");
const QString kNewWsUrl = QStringLiteral("new_ws_url");
const QString kOrganizationId = QStringLiteral("organization_id");
const QString kLastDismissedUpdateVersion = QStringLiteral("last_dismissed_update_version");
const QString kTokenKeyName = QStringLiteral("token-key");

// The box name is filled on its first use, possibly before init; the box and the key are set only
// at the end of init.
struct State {
    std::optional<QString> boxName;
    std::shared_ptr<Box> box;
    QByteArray tokenKey;
};

State &state()
{
    static State instance;
    return instance;
}

// Throws both before init and once the box has been closed, so neither case can be mistaken for a
// missing entry.
Box &box()
{
    auto &current = state().box;
    if (!current || !current->isOpen())
        throw BoxException(QStringLiteral("The preference box is not open."));
    return *current;
}

std::optional<QString> readText(const QString &key)
{
    const auto value = box().get(key);
    if (!value)
        return std::nullopt;
    return value->toText();
}

// Writes are not awaited by callers: a failure is logged and the box has already taken its
// in-memory change back.
void write(const std::vector<std::pair<BoxKey, BoxValue>> &pairs)
{
    // Fetched outside the try: a box that is not open throws to the caller, while a failure of the
    // write itself is only logged.
    Box &target = box();
    try {
        target.putAll(pairs);
    } catch (const BoxException &error) {
        logger().w(QStringLiteral("A preference write failed"), error.text());
    }
}

void remove(const std::vector<BoxKey> &keys)
{
    Box &target = box();
    try {
        target.deleteAll(keys);
    } catch (const BoxException &error) {
        logger().w(QStringLiteral("A preference delete failed"), error.text());
    }
}

// An absent address and an empty one both count as unset.
bool usesResolvedTenant()
{
    const auto pocUrl = appConfig().environment.pocUrl;
    return pocUrl && !pocUrl->isEmpty();
}

std::optional<QString> readToken(const QString &key)
{
    const auto stored = readText(key);
    // An absent entry, or one that is not sealed, is returned as it stands, without using the
    // token key.
    if (!stored || !SecretCipher::isSealed(*stored))
        return stored;
    auto clear = SecretCipher::open(state().tokenKey, *stored, key.toUtf8());
    if (!clear)
        logger().w(QStringLiteral("A stored token could not be unsealed; it reads as none"));
    return clear;
}

QCoro::Task<std::shared_ptr<SecretStore>> secretStore()
{
    auto store = ServiceRegistry::instance().tryFind<SecretStore>();
    if (!store) {
        // The opened store is registered below, so later calls find it there and do not open it
        // again.
        store = co_await SecretStore::open(BoxStore::instance().homeDirectory());
        ServiceRegistry::instance().put<SecretStore>(store, true);
    }
    co_return store;
}

QCoro::Task<QByteArray> tokenKey()
{
    auto store = co_await secretStore();
    QByteArray key = co_await store->key(kTokenKeyName);
    co_return key;
}

} // namespace

QString Prefs::boxName()
{
    auto &name = state().boxName;
    // Kept until reset, so a later change of the environment's name does not switch boxes. An
    // environment named "test" gives "test-GLOBAL_PREFS".
    if (!name)
        name = appConfig().environment.name + QStringLiteral("-GLOBAL_PREFS");
    return *name;
}

QCoro::Task<void> Prefs::init()
{
    const QString name = boxName();
    auto opened = BoxStore::instance().openBox(name);
    QByteArray key = co_await tokenKey();
    // Both fields are set after the last suspension. If the key cannot be had on a first init,
    // box() keeps throwing and no token is sealed under an empty key.
    state().tokenKey = std::move(key);
    state().box = std::move(opened);
}

void Prefs::reset()
{
    auto &current = state();
    if (current.box)
        current.box->close();
    // Dropping the whole State also drops the token key, so init has to run again before the next
    // access.
    current = State{};
}

std::optional<QString> Prefs::loggedInUserId()
{
    return readText(kLoggedInUserId);
}

std::optional<QString> Prefs::loggedInDeviceId()
{
    return readText(kLoggedInDeviceId);
}

bool Prefs::isLoggedIn()
{
    // The user id alone decides; the tokens are not looked at.
    return loggedInUserId().has_value();
}

// A write of several keys can be cut off after any of its frames (a kill, a power loss), so the
// keys go in an order whose every prefix is a state the next start can live with: the user id,
// the marker of a signed-in user, comes after the device id and e-mail and goes first on
// sign-out; a refresh token is never older than the access token stored beside it.
void Prefs::setLoggedInIds(const QString &userId, const QString &deviceId, const QString &email)
{
    write({{kLoggedInDeviceId, BoxValue::fromText(deviceId)},
           {kLoggedInEmail, BoxValue::fromText(email)},
           {kLoggedInUserId, BoxValue::fromText(userId)}});
}

void Prefs::clearLoggedInIds()
{
    remove({kLoggedInUserId, kLoggedInDeviceId, kLoggedInEmail, kAccessToken, kRefreshToken});
}

void Prefs::clearLoggedInIdsKeepingEmail()
{
    remove({kLoggedInUserId, kLoggedInDeviceId, kAccessToken, kRefreshToken});
}

std::optional<QString> Prefs::loggedInEmail()
{
    return readText(kLoggedInEmail);
}

void Prefs::updateTokens(const QString &accessToken, const QString &refreshToken)
{
    // Called for its check alone: without an open box this throws before anything is sealed with a
    // key that init has not set.
    box();
    const QByteArray &key = state().tokenKey;
    write({{kRefreshToken, BoxValue::fromText(SecretCipher::seal(key, refreshToken, kRefreshToken.toUtf8()))},
           {kAccessToken, BoxValue::fromText(SecretCipher::seal(key, accessToken, kAccessToken.toUtf8()))}});
}

std::pair<std::optional<QString>, std::optional<QString>> Prefs::getTokens()
{
    return {readToken(kAccessToken), readToken(kRefreshToken)};
}

void Prefs::setPocUrls(const QString &gatewayUrl, const QString &syncUrl, const QString &companyName,
                       const std::optional<QString> &organizationId, const QString &wsUrl, const QString &newWsUrl)
{
    write({{kGatewayUrl, BoxValue::fromText(gatewayUrl)},
           {kSyncUrl, BoxValue::fromText(syncUrl)},
           {kCompanyName, BoxValue::fromText(companyName)},
           {kWsUrl, BoxValue::fromText(wsUrl)},
           {kNewWsUrl, BoxValue::fromText(newWsUrl)}});
    // Deleted when absent, so a tenant without an organization does not inherit the previous
    // tenant's id, which deviceIdKey would go on using.
    if (organizationId)
        write({{kOrganizationId, BoxValue::fromText(*organizationId)}});
    else
        remove({kOrganizationId});
}

std::optional<QString> Prefs::gatewayUrl()
{
    if (usesResolvedTenant())
        return readText(kGatewayUrl);
    // Called for its check alone, so this getter fails before init in both modes, although the
    // configuration could answer without the box.
    box();
    return appConfig().environment.gatewayUrl;
}

std::optional<QString> Prefs::wsUrl()
{
    if (usesResolvedTenant())
        return readText(kWsUrl);
    box();
    return appConfig().environment.wsUrl;
}

std::optional<QString> Prefs::newWsUrl()
{
    if (usesResolvedTenant())
        return readText(kNewWsUrl);
    box();
    return appConfig().environment.newWsUrl;
}

std::optional<QString> Prefs::organizationId()
{
    // Without a tenant-resolution address a stored organization id is ignored, so device ids are
    // then kept under the bare e-mail.
    if (!usesResolvedTenant()) {
        box();
        return std::nullopt;
    }
    return readText(kOrganizationId);
}

// E-mail E with organization 42 gives "E|42", so one account can hold a device id per
// organization; without an organization the key is E.
QString Prefs::deviceIdKey(const QString &email)
{
    const auto organization = organizationId();
    if (organization)
        return email + QLatin1Char('|') + *organization;
    return email;
}

std::optional<QString> Prefs::deviceId(const QString &email, bool legacy)
{
    // A legacy lookup uses the bare e-mail even when an organization is set; setDeviceId and
    // removeDeviceId work on the deviceIdKey form only.
    return readText(legacy ? email : deviceIdKey(email));
}

void Prefs::setDeviceId(const QString &email, const QString &deviceId)
{
    write({{deviceIdKey(email), BoxValue::fromText(deviceId)}});
}

void Prefs::removeDeviceId(const QString &email)
{
    remove({deviceIdKey(email)});
}

std::optional<QString> Prefs::lastDismissedUpdateVersion()
{
    return readText(kLastDismissedUpdateVersion);
}

void Prefs::setLastDismissedUpdateVersion(const QString &version)
{
    write({{kLastDismissedUpdateVersion, BoxValue::fromText(version)}});
}

} // namespace tolvic
