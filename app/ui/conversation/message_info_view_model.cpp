/*
 * Builds the list of a message's recipients, grouped by user with a status for each device, and
 * keeps it up to date. Once the component is complete, a live query on the recipient rows starts;
 * each result triggers lookups of the users and devices it names, and `buildRecipients` joins the
 * three into the state that `recipientEntries` turns into maps for QML. The message id has to be
 * set before completion. Because the lookups are asynchronous, `m_update` numbers the results so
 * that an overtaken one cannot replace a newer one.
 */
#include "ui/conversation/message_info_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/service_registry.h"

#include <QHash>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

namespace tolvic {

namespace {

QVariantMap deviceEntry(const MessageRecipientDeviceStatus &device)
{
    return QVariantMap{{QStringLiteral("label"), device.label},
                       {QStringLiteral("status"), int(device.status)},
                       {QStringLiteral("statusText"), MessageInfoViewModel::statusText(device.status)}};
}

} // namespace

MessageInfoViewModel::MessageInfoViewModel(QObject *parent)
    : ViewModel(parent)
    , m_reads(MessageReads::ofSignedInUser())
{
}

MessageInfoViewModel::~MessageInfoViewModel() = default;

void MessageInfoViewModel::onClose()
{
    m_subscription.cancel();
}

void MessageInfoViewModel::componentComplete()
{
    m_complete = true;
    _subscribe();
}

void MessageInfoViewModel::setMessageId(const QString &id)
{
    // The id is frozen at completion because `_subscribe` reads it just once, from
    // `componentComplete`; a later change would leave the list showing another message than the id
    // says.
    if (m_complete || id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

QString MessageInfoViewModel::statusText(MessageRecipientStatus status)
{
    switch (status) {
    case MessageRecipientStatus::idle:
        return QStringLiteral("Pending");
    case MessageRecipientStatus::read:
        return QStringLiteral("Read");
    case MessageRecipientStatus::delivered:
        return QStringLiteral("Delivered");
    case MessageRecipientStatus::failed:
        return QStringLiteral("Failed");
    }
    // Reached just for a value outside the enumerators. With no default branch in the switch, a
    // compiler can still warn when a new status is not handled.
    return QStringLiteral("Pending");
}

// The most advanced status among the devices wins, so one successful device outweighs failures:
// failed and delivered give delivered, and adding a read gives read. An empty list counts as idle.
MessageRecipientStatus MessageInfoViewModel::_aggregateStatus(const QList<MessageRecipientDeviceStatus> &devices)
{
    const auto any = [&devices](MessageRecipientStatus status) {
        return std::any_of(devices.begin(), devices.end(), [status](const MessageRecipientDeviceStatus &d) { return d.status == status; });
    };
    if (any(MessageRecipientStatus::read))
        return MessageRecipientStatus::read;
    if (any(MessageRecipientStatus::delivered))
        return MessageRecipientStatus::delivered;
    if (any(MessageRecipientStatus::failed))
        return MessageRecipientStatus::failed;
    return MessageRecipientStatus::idle;
}

QList<MessageRecipientUserStatus> MessageInfoViewModel::buildRecipients(const std::vector<MessageRecipient> &rows,
                                                                        const std::vector<User> &users,
                                                                        const std::vector<UserDevice> &devices)
{
    // Both hashes hold pointers into the caller's vectors, which must stay unchanged while this
    // method runs. An id without an entry yields a null pointer, handled below.
    QHash<QString, const User *> usersById;
    for (const User &user : users)
        usersById.insert(user.id, &user);
    QHash<QString, const UserDevice *> devicesById;
    for (const UserDevice &device : devices)
        devicesById.insert(device.id, &device);

    QStringList order;
    QHash<QString, QList<MessageRecipientDeviceStatus>> byUser;
    for (const MessageRecipient &row : rows) {
        const UserDevice *device = devicesById.value(row.deviceId);
        // A device removed before the message reached it never will: it is no pending recipient.
        // One that had it delivered, read or failed before it went stays listed with that.
        if (device && device->deletedAt && row.status == MessageRecipientStatus::idle)
            continue;
        // A QHash has no defined order, so `order` records users by first appearance. It is filled
        // after the skip above, which means a user whose rows were all skipped does not appear at
        // all.
        if (!byUser.contains(row.userId))
            order.append(row.userId);
        // The device id stands in when the device is unknown or its name is blank: a name of two
        // spaces trims to nothing and the id stays.
        QString label = row.deviceId;
        if (device) {
            const QString name = device->name.value_or(QString()).trimmed();
            if (!name.isEmpty())
                label = name;
        }
        byUser[row.userId].append(MessageRecipientDeviceStatus{label, row.status});
    }

    QList<MessageRecipientUserStatus> result;
    for (const QString &userId : order) {
        QString name;
        // Trimming removes the joining space when one part is empty: "" and "Lee" give "Lee". If
        // both are empty or the user is not found, the placeholder below applies.
        if (const User *user = usersById.value(userId))
            name = (user->firstName + QLatin1Char(' ') + user->lastName).trimmed();
        if (name.isEmpty())
            name = QStringLiteral("Unknown User");
        QList<MessageRecipientDeviceStatus> userDevices = byUser.value(userId);
        // Code unit by code unit: upper-case letters before lower-case ones.
        std::stable_sort(userDevices.begin(), userDevices.end(),
                         [](const MessageRecipientDeviceStatus &a, const MessageRecipientDeviceStatus &b) { return a.label < b.label; });
        result.append(MessageRecipientUserStatus{name, _aggregateStatus(userDevices), userDevices, userId});
    }
    // The sort is stable, so users with equal names keep their order of first appearance instead
    // of swapping places between updates.
    std::stable_sort(result.begin(), result.end(),
                     [](const MessageRecipientUserStatus &a, const MessageRecipientUserStatus &b) { return a.name < b.name; });
    return result;
}

void MessageInfoViewModel::_subscribe()
{
    m_subscription.cancel();
    // `_onRecipientsUpdated` uses `m_reads` without a check; it relies on this return, since
    // without reads no query is started that could call it.
    if (!m_reads || m_messageId.isEmpty())
        return;
    m_subscription = m_reads->recipientsOf(m_messageId)
                         .watch([this](std::vector<MessageRecipient> rows) { _onRecipientsUpdated(std::move(rows)); },
                                [](std::exception_ptr error) {
                                    logger().e(QStringLiteral("Unable to load the message's recipients"), describeException(error));
                                });
}

void MessageInfoViewModel::_onRecipientsUpdated(std::vector<MessageRecipient> rows)
{
    // Counted before the empty check, so that an empty result also overtakes lookups still
    // running. If result 4 is waiting when result 5 arrives empty, `m_update` is 5 and the lookup
    // of 4 ends without bringing its recipients back.
    const int update = ++m_update;
    if (rows.empty()) {
        emitState(this, m_state, MessageInfoState{}, &MessageInfoViewModel::stateChanged);
        return;
    }
    // One user can have several devices and so several rows; collecting distinct ids keeps the
    // lookups from asking for the same one twice.
    QStringList userIds;
    QStringList deviceIds;
    for (const MessageRecipient &row : rows) {
        if (!userIds.contains(row.userId))
            userIds.append(row.userId);
        if (!deviceIds.contains(row.deviceId))
            deviceIds.append(row.deviceId);
    }
    // Rows, ids and the update number are captured by value, since the work can continue after
    // this method has returned and its locals are gone.
    startDetached(
        this,
        [this, rows = std::move(rows), userIds, deviceIds, update]() -> GuardedTask {
            const std::vector<User> users = co_await m_reads->usersWithIds(userIds).get();
            const std::vector<UserDevice> devices = co_await m_reads->devicesWithIds(deviceIds).get();
            // A newer result of the recipient rows is on its way.
            if (update != m_update)
                co_return;
            emitState(this, m_state, MessageInfoState{buildRecipients(rows, users, devices)}, &MessageInfoViewModel::stateChanged);
        },
        QStringLiteral("Unable to read the message's recipients"));
}

QVariantList MessageInfoViewModel::recipientEntries() const
{
    QVariantList entries;
    for (const MessageRecipientUserStatus &recipient : m_state.recipients) {
        QVariantList devices;
        for (const MessageRecipientDeviceStatus &device : recipient.devices)
            devices.append(deviceEntry(device));
        // The status goes out both as a number, for comparing, and as text, for showing. `userId`
        // tells apart recipients who share a name.
        entries.append(QVariantMap{{QStringLiteral("name"), recipient.name},
                                   {QStringLiteral("status"), int(recipient.status)},
                                   {QStringLiteral("statusText"), statusText(recipient.status)},
                                   {QStringLiteral("devices"), devices},
                                   {QStringLiteral("userId"), recipient.userId}});
    }
    return entries;
}

} // namespace tolvic
