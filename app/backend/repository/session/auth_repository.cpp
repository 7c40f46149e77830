/*
 * Signs a user in and out and sends the password requests. A sign-in looks up the tenant's
 * addresses, tries to restore the device remembered for the email, and registers a new one when
 * that device is gone or has no account here. Both paths write the user's database first, then
 * store the tokens and ids, then start the session; a failure on the way is cleaned up through
 * abandonSignIn. The work runs in free coroutines that share one state object, whose lock keeps
 * two requests from interleaving.
 */
#include "backend/repository/session/auth_repository.h"

#include "backend/app_config.h"
#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/http/http_transfer.h"
#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/prefs.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/session/tenant_urls.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/repository/messages/replaced_account.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/repository/row_helpers.h"

#include <QSysInfo>

namespace tolvic {

// Each coroutine takes its own shared_ptr to this state, so it lives until the last running
// request ends, even when the repository object is gone by then.
struct AuthRepositoryImpl::Shared {
    std::shared_ptr<SessionController> sessions;
    Clock *clock = nullptr;
    // Sign-ins, sign-outs and password requests run one at a time, first come first served.
    AsyncMutex lock;
};

namespace {

const QString kLoginRoute = QStringLiteral("/login");
constexpr std::chrono::seconds kTenantTimeout{30};

using Shared = AuthRepositoryImpl::Shared;

// Stores the tenant's addresses for `email` when a tenant-resolution address is configured.
QCoro::Task<> resolveTenant(QString email)
{
    // Without a configured address nothing is looked up, and the addresses already in Prefs stay
    // in use.
    const std::optional<QString> pocUrl = appConfig().environment.pocUrl;
    if (!pocUrl || pocUrl->isEmpty())
        co_return;
    logger().d(QStringLiteral("POC URL: ") + *pocUrl);
    std::exception_ptr failure;
    try {
        // As a URI component: everything but the unreserved characters and !'()* is escaped.
        const QByteArray address = pocUrl->toUtf8() + "/resolve-tenant-urls?email=" + QUrl::toPercentEncoding(email, "!'()*");
        QCoro::Task<HttpResponse> getting = httpGet(QUrl::fromEncoded(address, QUrl::StrictMode), kTenantTimeout);
        HttpResponse response = co_await std::move(getting);
        const TenantUrls urls = TenantUrls::fromResponse(response.status, response.body);
        Prefs::setPocUrls(urls.gatewayUrl, urls.syncUrl, urls.companyName, urls.organizationId, urls.wsUrl, urls.newWsUrl);
    } catch (...) {
        // Whatever failed, be it the request, the reading of its answer or the storing, the caller
        // gets one NetworkException with a general text, and the cause goes to the log.
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error while updating app urls:"), describeException(failure));
        throw NetworkException(QStringLiteral("Unable to connect to the network"));
    }
}

std::shared_ptr<GraphQLClient> unauthenticatedClient()
{
    // Read at each call, because resolveTenant may just have replaced the address. Callers
    // therefore resolve the tenant first and create the client afterwards.
    const std::optional<QString> gateway = Prefs::gatewayUrl();
    if (!gateway || gateway->isEmpty())
        throw TextException(QStringLiteral("The server address is missing"));
    return createUnauthenticatedClient(QUrl(*gateway));
}

// The server restored a device whose account this installation does not hold (its user row or
// account pickle is missing): nothing could be encrypted or decrypted with it.
class DeviceNotStoredHere : public TextException {
public:
    DeviceNotStoredHere()
        : TextException(QStringLiteral("This installation holds no account for the restored device"))
    {
    }
};

// The decision rests on the message text: either fragment, anywhere in it, makes loginIn go on
// with a fresh sign-in, while other GraphQL errors end the attempt. A change of the server's
// wording has to be followed here.
bool deviceIsGone(const QString &message)
{
    return message.contains(QStringLiteral("User 001 ---")) || message.contains(QStringLiteral("Could not find that device."));
}

std::optional<QString> countryName(const std::optional<Enum$Countries> &country)
{
    if (!country)
        return std::nullopt;
    return toJson(*country);
}

// The user row as sign-in writes it; `email` is the address typed, not the server's.
template<typename UserData>
UsersCompanion userRow(const UserData &user, const QString &email, const Timestamp &now)
{
    // Phone, creation time and account pickle stay unset here. freshLogin adds the first two and
    // passes the pickle on in an E2eeStateChange.
    UsersCompanion row;
    row.id = user.id();
    row.firstName = user.firstName();
    row.lastName = user.lastName();
    row.country = countryName(user.country());
    row.email = email;
    row.contactStatusId = ContactStatus::unknown;
    row.profilePicture = user.profilePicture();
    row.updatedAt = now;
    return row;
}

UserDevicesCompanion deviceRow(const Query$AllDevicesQuery$allDevices &device, const QString &userId, const Timestamp &now)
{
    UserDevicesCompanion row;
    row.id = device.id();
    row.userId = userId;
    row.name = std::optional<QString>(device.deviceName());
    row.type = std::optional<QString>(toJson(device.deviceType()));
    row.identityKey = std::optional<QString>(device.identityKey());
    // A creation time that does not parse leaves the field unset instead of failing the whole
    // sign-in.
    if (const std::optional<Timestamp> created = serverTime(device.createdAt()))
        row.createdAt = *created;
    row.updatedAt = now;
    return row;
}

// dataOrThrow may still return an empty optional. Steps that cannot go on without an answer pass
// through here and end with a TextException, so the code after them can use the data unchecked.
template<typename Data>
Data required(std::optional<Data> data)
{
    if (!data)
        throw TextException(QStringLiteral("The server answered without data"));
    return std::move(*data);
}

// Stores what the next start needs: the tokens first and the signed-in ids last, so that a
// write cut short never leaves a signed-in user without tokens.
void storeSignIn(const QString &userId, const QString &deviceId, const QString &email, const QString &accessToken,
                 const QString &refreshToken)
{
    Prefs::updateTokens(accessToken, refreshToken);
    // Kept per email; loginIn reads it at the next sign-in to decide whether there is a device to
    // restore.
    Prefs::setDeviceId(email, deviceId);
    Prefs::setLoggedInIds(userId, deviceId, email);
}

// Undoes a sign-in that failed: what it registered, started and stored (once `committed`), and
// its database, which it may have opened.
QCoro::Task<> abandonSignIn(std::shared_ptr<Shared> shared, std::shared_ptr<Database> database, bool committed)
{
    // Before `committed` is set no session was started and no ids were stored, so closing the
    // database is enough. Afterwards the session is stopped first, while its database is still
    // open.
    if (committed) {
        QCoro::Task<> stopping = shared->sessions->stop();
        co_await std::move(stopping);
        Prefs::clearLoggedInIds();
    }
    try {
        QCoro::Task<> closing = database->close();
        co_await std::move(closing);
    } catch (...) {
        // A failing close is logged and not thrown, so that the caller can still rethrow the error
        // that made the sign-in fail.
        logger().e(QStringLiteral("Error while closing the database"), describeException(std::current_exception()));
    }
}

std::shared_ptr<TaskScope> newSignInScope(const QString &userId)
{
    return std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + userId);
}

// Signs in as the device remembered for this email. The server answers first, but its tokens are
// stored only after the local account has been confirmed, so a refused or unusable restore does
// not reach storeSignIn.
QCoro::Task<> restoreLogin(std::shared_ptr<Shared> shared, std::shared_ptr<GraphQLClient> client, QString email, QString password,
                           QString deviceId, std::optional<QString> organizationId)
{
    logger().d(QStringLiteral("Restoring user login..."));
    Options$Mutation$RestoreDeviceLoginMutation options(
        Variables$Mutation$RestoreDeviceLoginMutation(deviceId, password, email, organizationId));
    QCoro::Task<QueryResult<Mutation$RestoreDeviceLoginMutation>> sending = mutate$RestoreDeviceLoginMutation(client, std::move(options));
    QueryResult<Mutation$RestoreDeviceLoginMutation> result = co_await std::move(sending);
    const Mutation$RestoreDeviceLoginMutation data = required(dataOrThrow(std::move(result)));
    const auto &login = data.restoreDeviceLogin();
    const QString userId = login.userData().id();

    std::shared_ptr<Database> database = SessionController::openUserDatabase(userId);
    bool committed = false;
    std::exception_ptr failure;
    try {
        // The device is of use only with its account, kept in the user's row here.
        const Query stored(QStringLiteral("SELECT count(*) AS n FROM \"user\" WHERE id = ? AND account_pickle IS NOT NULL"), userId);
        QCoro::Task<std::vector<QueryRow>> checking = database->select(stored);
        const std::vector<QueryRow> found = co_await std::move(checking);
        // The count is 0 both when the user row is missing and when its pickle is null. The
        // separate exception type lets loginIn tell this case from real failures and fall back to
        // a fresh sign-in.
        if (found.empty() || found.front().toInt(QStringLiteral("n")) == 0)
            throw DeviceNotStoredHere();
        // Phone number and account pickle stay as they are; no row is made when none exists.
        UsersCompanion changes = userRow(login.userData(), email, nowOf(*shared->clock));
        // byId already picks the row, so the id is left out of the columns to write.
        changes.id = Value<QString>::absent();
        QCoro::Task<std::int64_t> updating = database->update(changes, byId(userId));
        co_await std::move(updating);
        // Set before the first step that abandonSignIn has to undo, not after the last one, so
        // that a failure halfway through the next lines is cleaned up as well.
        committed = true;
        ServiceRegistry::instance().put<Database>(database);
        storeSignIn(userId, deviceId, email, login.accessToken(), login.refreshToken());
        QCoro::Task<UserSession> starting = shared->sessions->start(userId, deviceId, database, newSignInScope(userId));
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    // C++ does not allow co_await inside a catch handler. The exception is therefore kept, the
    // cleanup awaited out here, and the error thrown on afterwards.
    if (failure) {
        QCoro::Task<> abandoning = abandonSignIn(shared, database, committed);
        co_await std::move(abandoning);
        std::rethrow_exception(failure);
    }
}

// Registers this installation as a new device. Three clients take turns: the one without a token
// logs in, one with the login's token lists, deletes and adds devices, and one with the new
// device's token lists them again. The local database is written only after the server has
// accepted the device and the keys are published.
QCoro::Task<> freshLogin(std::shared_ptr<Shared> shared, std::shared_ptr<GraphQLClient> client, QString email, QString password,
                         std::optional<QString> organizationId)
{
    logger().d(QStringLiteral("Starting fresh login..."));
    Options$Mutation$LoginMutation options(Variables$Mutation$LoginMutation(email, password, organizationId));
    QCoro::Task<QueryResult<Mutation$LoginMutation>> sending = mutate$LoginMutation(client, std::move(options));
    QueryResult<Mutation$LoginMutation> result = co_await std::move(sending);
    const Mutation$LoginMutation data = required(dataOrThrow(std::move(result)));
    const auto &login = data.login();
    const QString userId = login.userData().id();
    // Tokens are secrets and the profile is not needed to follow a sign-in: the id says enough.
    logger().d(QStringLiteral("Login result: user ") + userId);

    // Room for the new device: every desktop and web device of the account goes, phones and
    // tablets stay.
    const std::shared_ptr<GraphQLClient> signInClient = client->withBearerToken(login.accessToken());
    QCoro::Task<QueryResult<Query$AllDevicesQuery>> listing = query$AllDevicesQuery(signInClient);
    QueryResult<Query$AllDevicesQuery> listed = co_await std::move(listing);
    const Query$AllDevicesQuery before = required(dataOrThrow(std::move(listed)));
    for (const auto &device : before.allDevices()) {
        if (device.deviceType() == Enum$DeviceTypes::PHONE)
            continue;
        // Only the two named types are deleted, so a device type added later is kept by default.
        // Of a phone, a tablet and two web devices, the two web devices go, one request after the
        // other.
        if (device.deviceType() != Enum$DeviceTypes::DESKTOP && device.deviceType() != Enum$DeviceTypes::WEB)
            continue;
        Options$Mutation$DeleteDeviceMutation deleteOptions(Variables$Mutation$DeleteDeviceMutation(device.id()));
        QCoro::Task<QueryResult<Mutation$DeleteDeviceMutation>> deleting =
            mutate$DeleteDeviceMutation(signInClient, std::move(deleteOptions));
        QueryResult<Mutation$DeleteDeviceMutation> deleted = co_await std::move(deleting);
        const std::optional<Mutation$DeleteDeviceMutation> answer = dataOrThrow(std::move(deleted));
        // A missing answer counts as a refusal, and one refusal ends the sign-in. The user's
        // database has not been opened at this point, so a plain throw is enough and abandonSignIn
        // is not needed.
        if (!answer || !answer->deleteDevice().success())
            throw TextException(QStringLiteral("Unable to make space for new device sign in!"));
    }

    // The new device's Olm account, bound to this sign-in: its database (opened when first
    // written), the sign-in's client and the scope the signed-in session will run in.
    UserSession pending;
    pending.database = SessionController::openUserDatabase(userId);
    pending.userId = userId;
    pending.client = signInClient;
    pending.scope = newSignInScope(userId);
    // Declared outside the try so that it can be disposed after success and failure alike. It
    // stays null when making it failed.
    std::shared_ptr<E2eeManager> manager;
    bool committed = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<E2eeManager>> making = makeE2eeManager(appConfig().e2eeImpl, std::nullopt, userE2eeServices(pending));
        manager = co_await std::move(making);
        QCoro::Task<AccountCreationResult> creating = manager->createAccount();
        const AccountCreationResult account = co_await std::move(creating);

        // The account must exist before the device can be registered, because both values returned
        // by createAccount are part of this request.
        Options$Mutation$AddDeviceMutation addOptions(Variables$Mutation$AddDeviceMutation(
            AuthRepositoryImpl::deviceName(), Enum$DeviceTypes::DESKTOP, account.first, account.second));
        QCoro::Task<QueryResult<Mutation$AddDeviceMutation>> adding = mutate$AddDeviceMutation(signInClient, std::move(addOptions));
        QueryResult<Mutation$AddDeviceMutation> added = co_await std::move(adding);
        const Mutation$AddDeviceMutation registration = required(dataOrThrow(std::move(added)));
        const auto &device = registration.addDevice();
        const QString deviceId = device.device().id();
        const std::shared_ptr<GraphQLClient> deviceClient = client->withBearerToken(device.accessToken());

        QCoro::Task<> publishing = manager->publishKeys();
        co_await std::move(publishing);
        E2eeStateChange change;
        // Taken after publishing, so that the stored account includes whatever publishing changed
        // in it. An earlier pickle could bring back keys as unpublished.
        change.accountPickle = manager->getAccountPickle();

        // Listed again because the deletions and the new device changed the set. This answer
        // decides which rows forgetReplacedAccount leaves alone, so the list from before would
        // mark the new device deleted.
        QCoro::Task<QueryResult<Query$AllDevicesQuery>> relisting = query$AllDevicesQuery(deviceClient);
        QueryResult<Query$AllDevicesQuery> relisted = co_await std::move(relisting);
        const Query$AllDevicesQuery after = required(dataOrThrow(std::move(relisted)));

        // The user row with the new account, and every device of the account, as one write.
        const Timestamp now = nowOf(*shared->clock);
        UsersCompanion user = userRow(login.userData(), email, now);
        user.phone = login.userData().phone();
        user.createdAt = now;
        std::vector<UserDevicesCompanion> devices;
        QStringList deviceIds;
        for (const auto &listedDevice : after.allDevices()) {
            devices.push_back(deviceRow(listedDevice, userId, now));
            deviceIds << listedDevice.id();
        }
        // Everything is captured by value, so the write does not depend on this function's locals.
        // As one transaction, a step that throws leaves the replaced account together with its own
        // sessions instead of mixing them with the new account.
        std::function<void(SqlExecutor &)> write = [user, devices, deviceIds, change, userId, now](SqlExecutor &ex) {
            ex.upsert(user);
            applyE2eeStateChange(ex, userId, change);
            ex.upsertAll(devices);
            forgetReplacedAccount(ex, userId, deviceIds, now);
        };
        // Held around the transaction that swaps account and sessions, so that other holders of
        // this lock see the state before or after it. It is released before the session starts,
        // since work started there may need the same lock.
        AsyncMutex::LockAwaiter locking = e2eeStateLock().lock();
        AsyncMutex::Guard stateLock = co_await locking;
        QCoro::Task<> writing = pending.database->transaction(std::move(write));
        co_await std::move(writing);
        stateLock.release();

        committed = true;
        ServiceRegistry::instance().put<Database>(pending.database);
        // The tokens issued for the new device are kept, not those of the login answer, which
        // served only to register it.
        storeSignIn(userId, deviceId, email, device.accessToken(), device.refreshToken());
        QCoro::Task<UserSession> starting = shared->sessions->start(userId, deviceId, pending.database, pending.scope);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    // This manager served the registration alone. It is disposed before abandonSignIn closes the
    // database it was made with.
    if (manager)
        manager->dispose();
    if (failure) {
        QCoro::Task<> abandoning = abandonSignIn(shared, pending.database, committed);
        co_await std::move(abandoning);
        std::rethrow_exception(failure);
    }
}

// Chooses between restoring and registering a device. The order matters: the tenant lookup may
// change the gateway and the organization id, and both are read right after it.
QCoro::Task<> loginIn(std::shared_ptr<Shared> shared, QString email, QString password)
{
    AsyncMutex::LockAwaiter locking = shared->lock.lock();
    // The guard lives until the coroutine ends, by return or by exception, so the next request
    // waits through the whole sign-in, network calls included.
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> resolving = resolveTenant(email);
    co_await std::move(resolving);
    const std::shared_ptr<GraphQLClient> client = unauthenticatedClient();
    const std::optional<QString> organizationId = Prefs::organizationId();

    std::optional<QString> deviceId = Prefs::deviceId(email);
    bool fromLegacyKey = false;
    // The legacy key is consulted when the current one holds no id or an empty one. If neither has
    // an id, the restore is skipped and a fresh sign-in follows at once.
    if (!deviceId || deviceId->isEmpty()) {
        deviceId = Prefs::deviceId(email, /*legacy=*/true);
        fromLegacyKey = true;
    }
    if (deviceId && !deviceId->isEmpty()) {
        bool deviceGone = false;
        std::exception_ptr failure;
        try {
            QCoro::Task<> restoring = restoreLogin(shared, client, email, password, *deviceId, organizationId);
            co_await std::move(restoring);
        } catch (const GraphQLException &error) {
            // Only a device the server reports as gone leads to a new registration. For other
            // errors the exception is kept, since registering would delete the account's other
            // desktop and web devices without need.
            deviceGone = deviceIsGone(error.message());
            if (!deviceGone)
                failure = std::current_exception();
        } catch (const DeviceNotStoredHere &) {
            // As for a device the server no longer knows: a fresh sign-in of a new device.
            logger().w(QStringLiteral("The stored device has no account here; signing in as a new device"));
            deviceGone = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            std::rethrow_exception(failure);
        if (!deviceGone)
            co_return;
        // The id is dropped before the fresh sign-in, so that if this one fails, the next attempt
        // does not try to restore the same device. An id from the legacy key stays where it is;
        // once storeSignIn has written the current key, that one is found first.
        if (!fromLegacyKey)
            Prefs::removeDeviceId(email);
    }
    QCoro::Task<> fresh = freshLogin(shared, client, email, password, organizationId);
    co_await std::move(fresh);
}

// Does nothing while there is no navigator or no view, and leaves a sign-in screen that is already
// showing as it is.
void openLoginRoute()
{
    const std::shared_ptr<Navigator> navigator = ServiceRegistry::instance().tryFind<Navigator>();
    if (!navigator || !navigator->hasCurrentView())
        return;
    if (navigator->currentRoute() != kLoginRoute)
        navigator->replaceAll(kLoginRoute);
}

// The session is stopped before the screen changes. An error while navigating is only logged, so
// that the signed-in ids are still cleared and the next start does not find a signed-in user.
QCoro::Task<> logoutIn(std::shared_ptr<Shared> shared)
{
    AsyncMutex::LockAwaiter locking = shared->lock.lock();
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> stopping = shared->sessions->stop();
    co_await std::move(stopping);
    try {
        openLoginRoute();
    } catch (...) {
        logger().e(QStringLiteral("Error while opening the sign-in screen"), describeException(std::current_exception()));
    }
    Prefs::clearLoggedInIds();
}

// Needs no signed-in user, only the email. The tenant is resolved first so that the request goes
// to the right gateway and carries the matching organization id.
QCoro::Task<> forgotPasswordIn(std::shared_ptr<Shared> shared, QString email)
{
    AsyncMutex::LockAwaiter locking = shared->lock.lock();
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> resolving = resolveTenant(email);
    co_await std::move(resolving);
    const std::shared_ptr<GraphQLClient> client = unauthenticatedClient();
    Options$Mutation$ForgotPasswordMutation options(Variables$Mutation$ForgotPasswordMutation(email, Prefs::organizationId()));
    QCoro::Task<QueryResult<Mutation$ForgotPasswordMutation>> sending = mutate$ForgotPasswordMutation(client, std::move(options));
    QueryResult<Mutation$ForgotPasswordMutation> result = co_await std::move(sending);
    const std::optional<Mutation$ForgotPasswordMutation> data = dataOrThrow(std::move(result));
    // An absent answer and an explicit refusal are treated alike, and the caller sees one message
    // for both.
    if (!data || !data->forgotPassword().success())
        throw TextException(QStringLiteral("Forgot password request not successful!"));
}

// Takes the same path as forgotPasswordIn, with the code and the new password in the request. It
// stores no tokens or ids, so signing in with the new password is a separate call of login.
QCoro::Task<> changePasswordIn(std::shared_ptr<Shared> shared, QString email, QString code, QString password)
{
    AsyncMutex::LockAwaiter locking = shared->lock.lock();
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> resolving = resolveTenant(email);
    co_await std::move(resolving);
    const std::shared_ptr<GraphQLClient> client = unauthenticatedClient();
    Options$Mutation$ChangePasswordMutation options(
        Variables$Mutation$ChangePasswordMutation(email, code, password, Prefs::organizationId()));
    QCoro::Task<QueryResult<Mutation$ChangePasswordMutation>> sending = mutate$ChangePasswordMutation(client, std::move(options));
    QueryResult<Mutation$ChangePasswordMutation> result = co_await std::move(sending);
    const std::optional<Mutation$ChangePasswordMutation> data = dataOrThrow(std::move(result));
    if (!data || !data->changePassword().success())
        throw TextException(QStringLiteral("Change password request not successful!"));
}

} // namespace

AuthRepositoryImpl::AuthRepositoryImpl(std::shared_ptr<SessionController> sessions)
    : AuthRepositoryImpl(std::move(sessions), Clock::system())
{
}

AuthRepositoryImpl::AuthRepositoryImpl(std::shared_ptr<SessionController> sessions, Clock &clock)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->sessions = std::move(sessions);
    // Only the address is kept, so a clock passed in must outlive this object and the requests
    // still running.
    m_shared->clock = &clock;
}

// Passes a copy of the pointer to the shared state instead of `this`, so a sign-in under way does
// not depend on the repository object. The other requests do the same.
QCoro::Task<> AuthRepositoryImpl::login(QString email, QString password)
{
    return loginIn(m_shared, std::move(email), std::move(password));
}

QCoro::Task<> AuthRepositoryImpl::logout()
{
    return logoutIn(m_shared);
}

QCoro::Task<> AuthRepositoryImpl::forgotPassword(QString email)
{
    return forgotPasswordIn(m_shared, std::move(email));
}

QCoro::Task<> AuthRepositoryImpl::changePassword(QString email, QString code, QString password)
{
    return changePasswordIn(m_shared, std::move(email), std::move(code), std::move(password));
}

// freshLogin registers the device under this name. The part in parentheses is the distribution's
// name as Qt reports it, which helps to tell the account's devices apart.
QString AuthRepositoryImpl::deviceName()
{
    return QStringLiteral("Linux (") + QSysInfo::prettyProductName() + QLatin1Char(')');
}

} // namespace tolvic
