/*
 * Turns sync events about contacts, conversations, members, devices and the account into database
 * writes. In most cases handle() decodes and checks the payload, then builds a closure that
 * write() runs in one transaction, so an event is stored wholly or not at all. A case that breaks
 * out without a closure completes normally and changes nothing. Two cases do their work inside the
 * switch instead: the deleted participant device, whose failures are only logged, and the
 * disconnect by another device, which calls the sign-out callback. Rows are not removed here; a
 * deletion sets a mark or a status that a later event can take back.
 */
#include "backend/repository/sync/sync_event_handlers.h"

#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/logger.h"
#include "backend/repository/sync/sync_rows.h"

#include <nlohmann/json.hpp>

namespace tolvic {

namespace {

using Event = Query$SyncEventsQuery$syncEvents;

// Thrown when a payload is not JSON or lacks something its case cannot do without.
// isNoAttemptOfTheEvent() answers false for it, so it counts as an attempt of the event.
class EventPayloadException : public TextException {
public:
    using TextException::TextException;
};

// Parses the payload text and leaves the reading of the fields to the payload type's fromJson().
// Only a parse error becomes an EventPayloadException; whatever fromJson() throws reaches the
// caller unchanged.
template<typename Payload>
Payload decode(const Event &event)
{
    graphql::Json json;
    try {
        json = graphql::Json::parse(event.payload().toStdString());
    } catch (const graphql::Json::exception &) {
        throw EventPayloadException(QStringLiteral("The payload of sync event %1 is not JSON").arg(event.id()));
    }
    return Payload::fromJson(json);
}

using sync_rows::adminOrMember;
using sync_rows::findDevice;
using sync_rows::findUser;
using sync_rows::isUsableId;
using sync_rows::memberId;

using sync_rows::clears;
using sync_rows::ifGiven;
using sync_rows::ifGivenNullable;

// Ids that become rows must be plain ids, as the full data sync requires; an event whose own id
// is not is acknowledged and changes nothing.
void logUnusableId(const Event &event)
{
    logger().e(QStringLiteral("Ignored sync event %1 of type %2: an id in it is not usable").arg(event.id(), toJson(event.type())));
}

std::optional<QString> countryName(const std::optional<Enum$Countries> &country)
{
    // A missing country stays missing here, and the caller chooses by its wrapper what that does
    // to the column.
    if (!country)
        return std::nullopt;
    return toJson(*country);
}

const QString kNoValue;

} // namespace

// Goes into the new row of a group member whose payload has no email. The .invalid domain is
// reserved, so it cannot be a real mailbox. Several users can carry this same value, so an email
// does not tell users apart.
const QString SyncEventHandlers::kUnknownEmail = QStringLiteral("unknown-member@tolvic.invalid");

SyncEventHandlers::SyncEventHandlers(std::shared_ptr<Database> database, QString userId, QString deviceId, SignOut signOut, Clock &clock)
    : m_database(std::move(database))
    , m_userId(std::move(userId))
    , m_deviceId(std::move(deviceId))
    , m_signOut(std::move(signOut))
    , m_clock(clock)
{
}

// Also true for contact requests, signals and device history, which have no case of their own in
// handle(): they reach its default branch and complete without a write. A type that gets a case
// there must be listed here as well, or the two disagree.
bool SyncEventHandlers::handles(Enum$SyncEventType type)
{
    switch (type) {
    case Enum$SyncEventType::CONTACT_added:
    case Enum$SyncEventType::CONTACT_deleted:
    case Enum$SyncEventType::CONTACT_updated:
    case Enum$SyncEventType::CONTACT_requestRead:
    case Enum$SyncEventType::CONTACT_requestReceivedAdded:
    case Enum$SyncEventType::CONTACT_requestReceivedDeleted:
    case Enum$SyncEventType::CONTACT_requestSentAdded:
    case Enum$SyncEventType::CONTACT_requestSentDeleted:
    case Enum$SyncEventType::CONTACT_requestUpdated:
    case Enum$SyncEventType::CONVERSATION_added:
    case Enum$SyncEventType::CONVERSATION_deleted:
    case Enum$SyncEventType::CONVERSATION_participantAdded:
    case Enum$SyncEventType::CONVERSATION_participantAdminUpdated:
    case Enum$SyncEventType::CONVERSATION_participantDeleted:
    case Enum$SyncEventType::CONVERSATION_participantDeviceAdded:
    case Enum$SyncEventType::CONVERSATION_participantDeviceDeleted:
    case Enum$SyncEventType::CONVERSATION_participantDevicesUnmaintained:
    case Enum$SyncEventType::CONVERSATION_participantUpdated:
    case Enum$SyncEventType::CONVERSATION_signal:
    case Enum$SyncEventType::CONVERSATION_updated:
    case Enum$SyncEventType::DEVICE_added:
    case Enum$SyncEventType::DEVICE_deleted:
    case Enum$SyncEventType::DEVICE_history:
    case Enum$SyncEventType::DEVICE_updated:
    case Enum$SyncEventType::USER_disconnectedByOtherDevice:
    case Enum$SyncEventType::USER_updated:
        return true;
    default:
        return false;
    }
}

QCoro::Task<> SyncEventHandlers::write(std::function<void(SqlExecutor &)> body)
{
    // The copy of the shared pointer lives in the coroutine, so the database stays alive during
    // the wait even if this object goes.
    auto database = m_database;
    co_await database->transaction(std::move(body));
}

QCoro::Task<> SyncEventHandlers::handle(Event event)
{
    // Time, user id and device id are copied before the first suspension, and the closures capture
    // these copies instead of this object. One clock reading serves the whole event, so the rows
    // stamped with it agree.
    const Timestamp now = nowOf(m_clock);
    const QString userId = m_userId;
    const QString deviceId = m_deviceId;
    std::function<void(SqlExecutor &)> body;

    switch (event.type()) {
    case Enum$SyncEventType::CONTACT_added: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONTACT_addedPayload>(event);
        // Missing fields fail the event, while an id that is present but unusable, checked next,
        // is logged and lets the event complete.
        if (!p.id() || !p.email())
            throw EventPayloadException(QStringLiteral("CONTACT_added without id or email"));
        if (!isUsableId(*p.id())) {
            logUnusableId(event);
            break;
        }
        // Besides the names and details, this sets the status to added and clears the deletion
        // mark, so a person known only from a group, or a contact deleted earlier, becomes a
        // contact. Missing names are stored as Unknown.
        UsersCompanion user{.id = *p.id(),
                            .firstName = p.firstName().value_or(QStringLiteral("Unknown")),
                            .lastName = p.lastName().value_or(QStringLiteral("Unknown")),
                            .country = ifGivenNullable(countryName(p.country())),
                            .email = *p.email(),
                            .phone = ifGivenNullable(p.phone()),
                            .contactStatusId = ContactStatus::added,
                            .profilePicture = ifGivenNullable(p.profilePicture()),
                            .createdAt = ifGiven(serverTime(event.createdAt())),
                            .deletedAt = std::nullopt};
        body = [user](SqlExecutor &ex) { ex.upsert(user); };
        break;
    }
    case Enum$SyncEventType::CONTACT_deleted: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONTACT_deletedPayload>(event);
        // Sets only the deletion mark and leaves the rest of the row, since conversation members
        // still refer to the user. A later CONTACT_added clears the mark.
        body = [id = p.contactId(), now](SqlExecutor &ex) { ex.update(UsersCompanion{.deletedAt = now}, byId(id)); };
        break;
    }
    case Enum$SyncEventType::CONTACT_updated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONTACT_updatedPayload>(event);
        // Without an id there is no row to address, so the event completes with nothing written,
        // where CONTACT_added would throw.
        if (!p.id())
            break;
        // The id only selects an existing row and never becomes a new one, which is why it does
        // not go through isUsableId().
        UsersCompanion changes{.firstName = ifGiven(p.firstName()),
                               .lastName = ifGiven(p.lastName()),
                               .country = clears(countryName(p.country())),
                               .email = ifGiven(p.email()),
                               .phone = clears(p.phone()),
                               .profilePicture = clears(p.profilePicture())};
        body = [id = *p.id(), changes](SqlExecutor &ex) { ex.update(changes, byId(id)); };
        break;
    }
    case Enum$SyncEventType::USER_updated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$USER_updatedPayload>(event);
        if (!p.id())
            break;
        UsersCompanion changes{.firstName = ifGiven(p.firstName()),
                               .lastName = ifGiven(p.lastName()),
                               .phone = clears(p.phone()),
                               .profilePicture = clears(p.profilePicture())};
        body = [id = *p.id(), changes](SqlExecutor &ex) { ex.update(changes, byId(id)); };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantUpdated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantUpdatedPayload>(event);
        if (!p.id())
            break;
        // The phone goes through ifGivenNullable() here but through clears() in CONTACT_updated
        // and USER_updated, so these cases cannot simply be merged.
        UsersCompanion changes{.firstName = ifGiven(p.firstName()),
                               .lastName = ifGiven(p.lastName()),
                               .phone = ifGivenNullable(p.phone()),
                               .profilePicture = clears(p.profilePicture())};
        body = [id = *p.id(), changes](SqlExecutor &ex) { ex.update(changes, byId(id)); };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_added: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_addedPayload>(event);
        if (!p.id())
            break;
        if (!isUsableId(*p.id())) {
            logUnusableId(event);
            break;
        }
        // The closure needs the user id to tell her own member row from the others; without it the
        // event is logged and completes.
        if (userId.isEmpty()) {
            logger().e(QStringLiteral("Cannot find logged in user id!"));
            break;
        }
        const std::optional<Timestamp> eventTime = serverTime(event.createdAt());
        // Writes in the order users, devices, conversation, members, so that rows come before the
        // ones that refer to them. The check for an outdated event stands ahead of every write, so
        // returning there also leaves the event's users and devices unwritten. If the event's time
        // cannot be read, that check is skipped and the event is applied.
        body = [p, userId, now, eventTime](SqlExecutor &ex) {
            const QString conversationId = *p.id();
            // An event from before she left the group (or was removed) is out of date: the server
            // listed her then, not now. It changes nothing.
            if (eventTime) {
                // Finds her own member row only if it says that she is gone; 0 and 1 are the
                // statuses that the rejoin rule below treats as still being in the group.
                const std::optional<ConversationMember> mine = ex.selectSingleOrNull<ConversationMember>(
                    Query(QStringLiteral("SELECT * FROM conversation_member WHERE id = ? AND status NOT IN (0, 1)"),
                          memberId(conversationId, userId)));
                // The row's time was set by CONVERSATION_participantDeleted to the time of the
                // removal. With a removal at 10:05, an event from 10:00 is dropped, while one from
                // 10:06 goes on and adds her back.
                if (mine && eventTime->isBefore(mine->updatedAt))
                    return;
            }
            for (const auto &participant : p.participants()) {
                // Her own user row is left alone here; her member row is still written in the last
                // loop.
                if (!participant.id() || *participant.id() == userId || !isUsableId(*participant.id()))
                    continue;
                // For a known user the update gives neither contact status nor email, so an added
                // contact who shares a group is not turned into a mere group contact and keeps the
                // real address.
                if (findUser(ex, *participant.id())) {
                    ex.update(UsersCompanion{.firstName = participant.firstName().value_or(kNoValue),
                                             .lastName = participant.lastName().value_or(kNoValue),
                                             .profilePicture = clears(participant.profilePicture()),
                                             .updatedAt = now,
                                             .deletedAt = std::nullopt},
                              byId(*participant.id()));
                } else {
                    ex.upsert(UsersCompanion{.id = *participant.id(),
                                             .firstName = participant.firstName().value_or(kNoValue),
                                             .lastName = participant.lastName().value_or(kNoValue),
                                             .email = participant.email().value_or(kUnknownEmail),
                                             .contactStatusId = ContactStatus::groupContact,
                                             .profilePicture = clears(participant.profilePicture()),
                                             .updatedAt = now,
                                             .deletedAt = std::nullopt});
                }
            }
            for (const auto &entry : p.participantDevices()) {
                if (!isUsableId(entry.userId()))
                    continue;
                for (const auto &device : entry.deviceIds()) {
                    // Only the owner and the cleared deletion mark are given, so a stored name,
                    // type and identity key stay. An unusable device id skips that device alone.
                    if (isUsableId(device))
                        ex.upsert(UserDevicesCompanion{.id = device, .userId = entry.userId(), .deletedAt = std::nullopt});
                }
            }
            const ConversationType type = sync_rows::conversationTypeOf(p.conversationType());
            // An admin flag counts only in a group; in any other type of conversation each new
            // member row gets the plain member status.
            const bool isGroup = type == ConversationType::group;
            ex.upsert(ConversationsCompanion{.id = conversationId,
                                             .type = type,
                                             .title = clears(p.name()),
                                             .logo = clears(p.image()),
                                             .createdAt = now,
                                             .updatedAt = now,
                                             .deletedAt = std::nullopt});
            // An existing member keeps its status; only its time and deletion mark change. The
            // signed-in user's own row is the exception when it says she had gone: the server lists
            // her, so she is a member again, with the status it gives (a group she was added back
            // to announces itself to her this way only).
            const SqlExpression updatedAt{QStringLiteral("?"), {now.toSql()}};
            // Used when the member row already exists. No expression for the status means that the
            // stored one stays; the status in the companion below serves new rows only.
            const RawUpdate keepStatus = ConversationMembersCompanion::custom(std::nullopt, updatedAt);
            // In the conflict part of an upsert, a bare status is the stored value and
            // excluded.status the one being offered. A stored 1 stays 1 whatever the event says; a
            // stored status outside 0 and 1 gives way to the offered one.
            const RawUpdate rejoin = ConversationMembersCompanion::custom(
                SqlExpression{QStringLiteral("CASE WHEN status IN (0, 1) THEN status ELSE excluded.status END"), {}}, updatedAt);
            for (const auto &participant : p.participants()) {
                if (!participant.id() || !isUsableId(*participant.id()))
                    continue;
                // The row id is made from the conversation and the user, so a repeated event meets
                // the same row again instead of adding a second one.
                ex.upsert(ConversationMembersCompanion{.id = memberId(conversationId, *participant.id()),
                                                       .userId = *participant.id(),
                                                       .conversationId = conversationId,
                                                       .status = adminOrMember(isGroup && participant.isAdmin().value_or(false)),
                                                       .createdAt = now,
                                                       .updatedAt = now,
                                                       .deletedAt = std::nullopt},
                          *participant.id() == userId ? &rejoin : &keepStatus);
            }
        };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantAdded: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsAddedPayload>(event);
        // Checks all participants before the closure is built, so one without an id fails the
        // event before anything is written. The closure relies on this when it dereferences each
        // id.
        for (const auto &participant : p.participants()) {
            if (!participant.id())
                throw EventPayloadException(QStringLiteral("CONVERSATION_participantAdded with a participant without id"));
        }
        if (!isUsableId(p.conversationId())) {
            logUnusableId(event);
            break;
        }
        body = [p, userId](SqlExecutor &ex) {
            for (const auto &participant : p.participants()) {
                const QString id = *participant.id();
                // An unusable participant id skips only that participant; an unusable conversation
                // id drops the whole event above, because every member row would carry it.
                if (!isUsableId(id))
                    continue;
                if (id != userId) {
                    // As in CONVERSATION_added, a known user keeps contact status and email, and
                    // only an unknown one is stored as a group contact.
                    if (findUser(ex, id)) {
                        ex.update(UsersCompanion{.firstName = ifGiven(participant.firstName()),
                                                 .lastName = ifGiven(participant.lastName()),
                                                 .profilePicture = clears(participant.profilePicture()),
                                                 .deletedAt = std::nullopt},
                                  byId(id));
                    } else {
                        ex.upsert(UsersCompanion{.id = id,
                                                 .firstName = participant.firstName().value_or(QStringLiteral("Unknown firstname")),
                                                 .lastName = participant.lastName().value_or(QStringLiteral("Unknown lastname")),
                                                 .email = participant.email().value_or(kUnknownEmail),
                                                 .contactStatusId = ContactStatus::groupContact,
                                                 .deletedAt = std::nullopt});
                    }
                }
                // No rule for existing rows is passed here, unlike in CONVERSATION_added, so the
                // status from the event also replaces a stored one: someone who had left or was
                // removed is a member or admin again.
                ex.upsert(ConversationMembersCompanion{.id = memberId(p.conversationId(), id),
                                                       .userId = id,
                                                       .conversationId = p.conversationId(),
                                                       .status = adminOrMember(participant.isAdmin().value_or(false)),
                                                       .deletedAt = std::nullopt});
            }
        };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_updated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_updatedPayload>(event);
        const auto updatedAt = serverTime(p.updatedAt());
        // The row takes the server's time. If it cannot be read the event fails, whereas
        // CONVERSATION_participantDeleted falls back to the local clock.
        if (!updatedAt)
            throw EventPayloadException(QStringLiteral("CONVERSATION_updated with an unreadable updatedAt"));
        ConversationsCompanion changes{.title = ifGivenNullable(p.name()), .logo = clears(p.image()), .updatedAt = *updatedAt};
        body = [id = p.id(), changes](SqlExecutor &ex) { ex.update(changes, byId(id)); };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_deleted: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_deletedPayload>(event);
        // Members and devices are left as they are; a later CONVERSATION_added for the same id
        // clears the mark.
        body = [id = p.conversationId(), now](SqlExecutor &ex) { ex.update(ConversationsCompanion{.deletedAt = now}, byId(id)); };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantAdminUpdated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantAdminUpdatedPayload>(event);
        body = [p](SqlExecutor &ex) {
            // Gives only the status and not updatedAt, the time that CONVERSATION_added compares
            // with the event's when it looks for a removal.
            ex.update(ConversationMembersCompanion{.status = adminOrMember(p.isAdmin())},
                      Query(QStringLiteral("\"conversation_id\" = ? AND \"user_id\" = ?"), {p.conversationId(), p.participantId()}));
        };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantDeleted: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsDeletedPayload>(event);
        // These two reasons mean that the member went by their own act; any other reason is stored
        // as a removal by an admin.
        const bool left = p.reason() == Enum$DeletionReason::LEFT || p.reason() == Enum$DeletionReason::SELF_DELETED;
        // The row's time tells when the removal happened (the event's time, the server's clock), so
        // that what the member sent before it still counts.
        const std::optional<Timestamp> eventTime = serverTime(event.createdAt());
        // An event from 10:00 that is handled at 10:07 stores 10:00; the local 10:07 is used only
        // when the event's time cannot be read.
        const Timestamp removedAt = eventTime ? eventTime->toUtc() : now;
        body = [p, left, removedAt](SqlExecutor &ex) {
            // The member row stays, with a new status and time and no deletion mark.
            // CONVERSATION_added needs both to recognise an event from before the removal.
            for (const auto &participant : p.participantIds()) {
                ex.update(
                    ConversationMembersCompanion{.status = left ? ConversationMemberStatus::left : ConversationMemberStatus::removedByAdmin,
                                                 .updatedAt = removedAt},
                    Query(QStringLiteral("\"conversation_id\" = ? AND \"user_id\" = ?"), {p.conversationId(), participant}));
            }
        };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantDeviceAdded: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantDeviceAddedPayload>(event);
        // Both ids are written into the device row, so one unusable id is enough to skip the
        // event.
        if (!isUsableId(p.deviceId()) || !isUsableId(p.userId())) {
            logUnusableId(event);
            break;
        }
        body = [p](SqlExecutor &ex) {
            // Name, type and identity key are not given, so stored ones stay, and a device that
            // was marked deleted counts again.
            ex.upsert(UserDevicesCompanion{.id = p.deviceId(), .userId = p.userId(), .deletedAt = std::nullopt});
        };
        break;
    }
    case Enum$SyncEventType::CONVERSATION_participantDeviceDeleted: {
        // A failure here is logged and the event still acknowledged.
        try {
            // Decoding stands inside the try too, so even an unreadable payload is logged here,
            // where the other cases would throw.
            const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantDeviceDeletedPayload>(event);
            auto database = m_database;
            std::function<void(SqlExecutor &)> job = [p, now](SqlExecutor &ex) {
                // Both ids must match, so a device that is stored under another user by now is not
                // marked.
                ex.update(UserDevicesCompanion{.deletedAt = now},
                          Query(QStringLiteral("\"id\" = ? AND \"user_id\" = ?"), {p.deviceId(), p.userId()}));
            };
            // Awaited here rather than through the shared write at the end, where a failure would
            // leave handle() and reach the caller.
            co_await database->transaction(std::move(job));
        } catch (...) {
            logger().e(QStringLiteral("Error while handling deleted participant device sync event"),
                       describeException(std::current_exception()));
        }
        co_return;
    }
    case Enum$SyncEventType::CONVERSATION_participantDevicesUnmaintained: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$CONVERSATION_participantDevicesUnmaintainedPayload>(event);
        body = [p, now](SqlExecutor &ex) {
            // Marks every device row of the user, including those marked before, whose deletion
            // time moves to now. Devices that are still in use come back through
            // CONVERSATION_participantDeviceAdded.
            ex.update(UserDevicesCompanion{.deletedAt = now}, Query(QStringLiteral("\"user_id\" = ?"), {p.userId()}));
        };
        break;
    }
    case Enum$SyncEventType::DEVICE_added: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$DEVICE_addedPayload>(event);
        // This device does not write its own row from the event that announces it, and without a
        // user id there would be no owner to store for another one.
        if (p.id() == deviceId || userId.isEmpty())
            break;
        if (!isUsableId(p.id())) {
            logUnusableId(event);
            break;
        }
        body = [p, userId](SqlExecutor &ex) {
            // Read in the same transaction as the upsert, so the decision about the key rests on
            // the row that is then written.
            const auto existing = findDevice(ex, p.id());
            // A stored identity key is never replaced: the encryption layer trusts it on first use.
            const bool keepKey = existing && existing->identityKey && !existing->identityKey->isEmpty();
            // absent() leaves the key column out of the write. With K1 stored and K2 in the event,
            // K1 stays; with no key stored, or an empty one, the event's key is taken. Name and
            // type follow the event in either case.
            ex.upsert(UserDevicesCompanion{.id = p.id(),
                                           .userId = userId,
                                           .name = clears(p.deviceName()),
                                           .type = clears(toJson(p.deviceType())),
                                           .identityKey = keepKey ? Value<std::optional<QString>>::absent() : clears(p.identityKey()),
                                           .createdAt = ifGiven(serverTime(p.createdAt())),
                                           .deletedAt = std::nullopt});
        };
        break;
    }
    case Enum$SyncEventType::DEVICE_updated: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$DEVICE_updatedPayload>(event);
        if (userId.isEmpty())
            break;
        body = [p](SqlExecutor &ex) {
            const auto existing = findDevice(ex, p.id());
            // An update does not create a device; a row for an unknown one comes from DEVICE_added
            // or from the events that list participants' devices.
            if (!existing)
                return;
            // The same rule as in DEVICE_added: a stored key that is not empty stays, and the one
            // in the event is ignored.
            const bool keepKey = existing->identityKey && !existing->identityKey->isEmpty();
            ex.update(UserDevicesCompanion{.name = clears(p.deviceName()),
                                           .type = clears(toJson(p.deviceType())),
                                           .identityKey = keepKey ? Value<std::optional<QString>>::absent() : clears(p.identityKey()),
                                           .updatedAt = ifGiven(serverTime(p.updatedAt()))},
                      byId(p.id()));
        };
        break;
    }
    case Enum$SyncEventType::DEVICE_deleted: {
        const auto p = decode<Query$SyncEventsQuery$syncEvents$DEVICE_deletedPayload>(event);
        if (userId.isEmpty())
            break;
        // Finds the device by its id alone, without the owner that
        // CONVERSATION_participantDeviceDeleted also asks for. The row and its identity key stay,
        // so the key is still known if the device is added again.
        body = [id = p.deviceId(), now](SqlExecutor &ex) { ex.update(UserDevicesCompanion{.deletedAt = now}, byId(id)); };
        break;
    }
    case Enum$SyncEventType::USER_disconnectedByOtherDevice: {
        // A copy held by the coroutine, so the callback stays alive during the wait even if the
        // sign-out brings down this object.
        auto signOut = m_signOut;
        try {
            co_await signOut();
        } catch (...) {
            // The sign-out goes on as far as it can; its failure is not ours to report.
        }
        co_return;
    }
    default:
        // Contact requests, signals and device history change nothing here.
        co_return;
    }

    // Empty when a case broke out early, and the event then completes without a transaction. A
    // failure of the write is not caught here: it reaches the caller, and the transaction leaves
    // nothing half stored.
    if (body)
        co_await write(std::move(body));
}

} // namespace tolvic
