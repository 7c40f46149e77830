/*
 * Puts the conversation commands into the peer's command table and answers them with JSON events.
 * A command fetches the signed-in repository, or the database for raw rows, from the service
 * registry, awaits its work and then emits an event that carries the command's name. This object
 * keeps nothing between commands: the lookup is made anew on each run, so a command acts for
 * whoever is signed in at that moment. A failed lookup throws before anything is emitted, and a
 * success event goes out after the awaited work has finished.
 */
#include "peer_conversations.h"

#include "backend/database/database.h"
#include "backend/graphql/server_address.h"
#include "backend/http/http_transfer.h"
#include "backend/prefs.h"
#include "backend/repository/attachments/attachment_repository.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/attachments/download_manager.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>

#include <qcoro/qcorotimer.h>

#include <chrono>

#include <algorithm>

namespace tolvic::peer {

namespace {

// Commands that measure something overwrite "ok" later with insert(), which replaces the value
// under an existing key, so the event still carries one "ok".
QJsonObject ok(const QString &event)
{
    return QJsonObject{{"event", event}, {"ok", true}};
}

QJsonObject withConversation(const QString &event, const QString &conversationId)
{
    return QJsonObject{{"event", event}, {"ok", true}, {"conversationId", conversationId}};
}

// A lone "-" gives an empty list, so a command can keep its argument in place and still name
// nobody. Empty parts are dropped: "a,,b" gives two ids.
QStringList idsOf(const QString &list)
{
    return list == QLatin1String("-") ? QStringList() : list.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// The caller gets shared ownership, so the repository stays alive across the caller's co_await
// even if the registry lets go of it meanwhile. A missing repository is what counts as signed out
// here.
std::shared_ptr<ConversationRepository> signedInConversations()
{
    std::shared_ptr<ConversationRepository> conversations = ServiceRegistry::instance().tryFind<ConversationRepository>();
    if (!conversations)
        throw TextException(QStringLiteral("Nobody is signed in"));
    return conversations;
}

std::shared_ptr<Database> signedInDatabase()
{
    std::shared_ptr<Database> database = ServiceRegistry::instance().tryFind<Database>();
    if (!database)
        throw TextException(QStringLiteral("Nobody is signed in"));
    return database;
}

// An absent time becomes an explicit JSON null instead of a missing key, so rows of one kind have
// the same keys whatever they hold.
QJsonValue timeOf(const std::optional<Timestamp> &time)
{
    return time ? QJsonValue(time->toSql()) : QJsonValue(QJsonValue::Null);
}

QJsonValue textOf(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// The type goes out as the enum's integer, so renumbering the enum changes what a reader of these
// events sees.
QJsonObject conversationOut(const Conversation &c)
{
    return QJsonObject{{"id", c.id},
                       {"type", static_cast<int>(c.type)},
                       {"title", textOf(c.title)},
                       {"logo", textOf(c.logo)},
                       {"created_at", c.createdAt.toSql()},
                       {"updated_at", c.updatedAt.toSql()},
                       {"deleted_at", timeOf(c.deletedAt)}};
}

QJsonObject memberOut(const ConversationMember &m)
{
    return QJsonObject{{"id", m.id},
                       {"user_id", m.userId},
                       {"conversation_id", m.conversationId},
                       {"status", static_cast<int>(m.status)},
                       {"deleted_at", timeOf(m.deletedAt)}};
}

// There is no filter on status or deleted_at, so rows of former members come back too. Ordering by
// user_id makes the result independent of the order in which the rows were written.
Query memberRowsOf(const QString &conversationId)
{
    return Query(QStringLiteral("SELECT * FROM conversation_member WHERE conversation_id = ? ORDER BY user_id"), conversationId);
}

} // namespace

// The closures put into the table hold a plain "this", so this object has to live for as long as
// the table may call them.
PeerConversations::PeerConversations(Peer &peer, QObject *parent)
    : QObject(parent)
{
    auto &commands = peer.commands();
    const auto add = [&](const char *name, int count, QCoro::Task<> (PeerConversations::*method)(QStringList)) {
        // The arguments are handed on by value: each method is a coroutine, and its parameters
        // then live in the coroutine frame. A reference to the caller's list could dangle after
        // the first suspension.
        commands[QString::fromLatin1(name)] = {count,
                                               [this, method](QStringList arguments) { return (this->*method)(std::move(arguments)); }};
    };
    add("one-to-one", 1, &PeerConversations::oneToOne);
    add("create-group", 2, &PeerConversations::createGroup);
    add("rename", 2, &PeerConversations::rename);
    add("group-picture", 2, &PeerConversations::groupPicture);
    add("new-group-picture", 2, &PeerConversations::newGroupPicture);
    add("download-blob", 1, &PeerConversations::downloadBlob);
    add("add-members", 2, &PeerConversations::addMembers);
    add("remove-members", 2, &PeerConversations::removeMembers);
    add("leave", 1, &PeerConversations::leave);
    add("admin", 3, &PeerConversations::admin);
    add("delete-group", 1, &PeerConversations::deleteGroup);
    add("delete-conversation", 1, &PeerConversations::deleteConversation);
    add("clear", 2, &PeerConversations::clear);
    add("wait-empty", 2, &PeerConversations::waitEmpty);
    add("conversation", 1, &PeerConversations::conversation);
    add("conversations", 0, &PeerConversations::conversations);
}

QCoro::Task<> PeerConversations::oneToOne(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<QString> fetching = repository->fetchOneOnOneConversationId(arguments.at(0));
    const QString id = co_await std::move(fetching);
    emitEvent(withConversation(QStringLiteral("one-to-one"), id));
}

QCoro::Task<> PeerConversations::createGroup(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<QString> creating = repository->createGroupConversation(arguments.at(0), idsOf(arguments.at(1)));
    const QString id = co_await std::move(creating);
    emitEvent(withConversation(QStringLiteral("create-group"), id));
}

QCoro::Task<> PeerConversations::rename(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> renaming = repository->updateGroupName(arguments.at(0), arguments.at(1));
    co_await std::move(renaming);
    emitEvent(ok(QStringLiteral("rename")));
}

QCoro::Task<> PeerConversations::groupPicture(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> uploading = repository->updateGroupImage(arguments.at(0), arguments.at(1).toUtf8());
    co_await std::move(uploading);
    emitEvent(ok(QStringLiteral("group-picture")));
}

QCoro::Task<> PeerConversations::newGroupPicture(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> uploading = repository->uploadGroupImage(arguments.at(0), arguments.at(1).toUtf8());
    co_await std::move(uploading);
    emitEvent(ok(QStringLiteral("new-group-picture")));
}

// Resolves the blob id to an address, checks that address, fetches it and reports the body in
// three forms.
QCoro::Task<> PeerConversations::downloadBlob(QStringList arguments)
{
    // The cast gives null both when no attachment repository is registered and when the registered
    // one is another implementation; both cases end in the same error.
    const auto attachments =
        std::dynamic_pointer_cast<AttachmentRepositoryImpl>(ServiceRegistry::instance().tryFind<AttachmentRepository>());
    if (!attachments)
        throw TextException(QStringLiteral("Nobody is signed in"));
    // The function object stays in a local because a coroutine made from a capturing lambda reads
    // its captures from that object, which must then outlive the await below.
    const std::function<QCoro::Task<QString>(QString)> resolve = attachments->downloadManager().defaultResolver();
    QCoro::Task<QString> resolving = resolve(arguments.at(0));
    const QString address = co_await std::move(resolving);
    const QUrl url(address);
    // The check stands before the request, so a refused address is not contacted at all.
    if (!isAllowedServerAddress(url))
        throw TextException(QStringLiteral("Refused the download address ") + url.toString());
    QCoro::Task<HttpResponse> getting = httpGet(url);
    const HttpResponse response = co_await std::move(getting);
    QJsonObject event = ok(QStringLiteral("download-blob"));
    // An HTTP error is not thrown here: a 404 gives "ok": false with its status and whatever body
    // came along.
    event.insert(QStringLiteral("ok"), response.status == 200);
    event.insert(QStringLiteral("status"), response.status);
    // Decoding as UTF-8 replaces invalid sequences, so this text is exact for text blobs only; for
    // other content compare the base64 or the hash.
    event.insert(QStringLiteral("bytes"), QString::fromUtf8(response.body));
    // Binary blobs (pictures) as they came.
    event.insert(QStringLiteral("base64"), QString::fromLatin1(response.body.toBase64()));
    event.insert(QStringLiteral("sha256"),
                 QString::fromLatin1(QCryptographicHash::hash(response.body, QCryptographicHash::Sha256).toHex()));
    emitEvent(event);
}

QCoro::Task<> PeerConversations::addMembers(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> adding = repository->addGroupParticipants(arguments.at(0), idsOf(arguments.at(1)));
    co_await std::move(adding);
    emitEvent(ok(QStringLiteral("add-members")));
}

QCoro::Task<> PeerConversations::removeMembers(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> removing = repository->removeGroupParticipants(arguments.at(0), idsOf(arguments.at(1)));
    co_await std::move(removing);
    emitEvent(ok(QStringLiteral("remove-members")));
}

// Leaving is a removal whose list holds just the signed-in user's own id, so it takes the same
// repository path as remove-members.
QCoro::Task<> PeerConversations::leave(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    const std::optional<QString> me = Prefs::loggedInUserId();
    if (!me)
        throw TextException(QStringLiteral("Nobody is signed in"));
    QCoro::Task<> leaving = repository->removeGroupParticipants(arguments.at(0), QStringList(*me));
    co_await std::move(leaving);
    emitEvent(ok(QStringLiteral("leave")));
}

// Exactly "on" grants the role; any other word, not just "off", takes it away.
QCoro::Task<> PeerConversations::admin(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    if (arguments.at(2) == QLatin1String("on")) {
        QCoro::Task<> making = repository->makeGroupAdmin(arguments.at(0), arguments.at(1));
        co_await std::move(making);
    } else {
        QCoro::Task<> removing = repository->removeGroupAdmin(arguments.at(0), arguments.at(1));
        co_await std::move(removing);
    }
    emitEvent(ok(QStringLiteral("admin")));
}

QCoro::Task<> PeerConversations::deleteGroup(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> deleting = repository->deleteGroup(arguments.at(0));
    co_await std::move(deleting);
    emitEvent(ok(QStringLiteral("delete-group")));
}

QCoro::Task<> PeerConversations::deleteConversation(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<> deleting = repository->deleteConversation(arguments.at(0));
    co_await std::move(deleting);
    emitEvent(ok(QStringLiteral("delete-conversation")));
}

// Exactly "all" picks the clearing for everyone; any other word falls back to the narrower
// clearing of this user's side.
QCoro::Task<> PeerConversations::clear(QStringList arguments)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    if (arguments.at(1) == QLatin1String("all")) {
        QCoro::Task<> clearing = repository->clearConversationAll(arguments.at(0));
        co_await std::move(clearing);
    } else {
        QCoro::Task<> clearing = repository->clearConversationMine(arguments.at(0));
        co_await std::move(clearing);
    }
    emitEvent(ok(QStringLiteral("clear")));
}

// Polls the message count about every 50 ms. The deadline is tested before each read, so with 120
// ms the reads fall at roughly 0, 50 and 100 ms, and the test at 150 ms ends the loop. Running out
// of time gives "ok": false and throws nothing.
QCoro::Task<> PeerConversations::waitEmpty(QStringList arguments)
{
    const Query query(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = ?"), arguments.at(0));
    QElapsedTimer timer;
    timer.start();
    bool empty = false;
    while (timer.elapsed() <= arguments.at(1).toInt()) {
        // The database is looked up again in each round, so signing out during the wait ends the
        // command with the lookup's error instead of polling a database that is no longer
        // registered.
        std::shared_ptr<Database> database = signedInDatabase();
        QCoro::Task<std::vector<QueryRow>> reading = database->select(query);
        const std::vector<QueryRow> rows = co_await std::move(reading);
        // A count(*) without GROUP BY yields exactly one row, even for an unknown conversation, so
        // front() has something to read.
        if (rows.front().toInt(QStringLiteral("n")) == 0) {
            empty = true;
            break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    QJsonObject event = ok(QStringLiteral("wait-empty"));
    event.insert(QStringLiteral("ok"), empty);
    emitEvent(event);
}

// Gathers five separate reads into one event. They are awaited one after another and not in a
// shared transaction, so a write that lands between two of them shows up in the later parts only.
QCoro::Task<> PeerConversations::conversation(QStringList arguments)
{
    const QString id = arguments.at(0);
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    std::shared_ptr<Database> database = signedInDatabase();
    // An unknown id is not an error: the row stays empty and "conversation" is reported as null.
    QCoro::Task<std::optional<Conversation>> reading = repository->fetchConversation(id).getSingleOrNull();
    const std::optional<Conversation> row = co_await std::move(reading);
    // These are the raw rows, former members included, while the repository's query further down
    // supplies the active members. Comparing the two lists shows who has been removed.
    QCoro::Task<std::vector<ConversationMember>> readingMembers = database->get<ConversationMember>(memberRowsOf(id));
    const std::vector<ConversationMember> members = co_await std::move(readingMembers);
    QCoro::Task<std::vector<ConversationMemberDetails>> readingActive = repository->fetchConversationMembers(id).get();
    const std::vector<ConversationMemberDetails> active = co_await std::move(readingActive);
    QCoro::Task<std::int64_t> counting = repository->fetchUnreadMessages(id).getSingle();
    const std::int64_t unread = co_await std::move(counting);
    QCoro::Task<std::vector<Conversation>> listing = repository->fetchConversations().get();
    const std::vector<Conversation> listed = co_await std::move(listing);

    QJsonArray memberRows;
    for (const ConversationMember &member : members)
        memberRows.append(memberOut(member));
    QStringList activeIds;
    for (const ConversationMemberDetails &details : active)
        activeIds.append(details.user.id);
    // Sorted so that the event can be compared without depending on the order the repository
    // returns.
    activeIds.sort();
    // The row can exist while the conversation is missing from the list, so being listed is
    // checked against the repository's own listing and not inferred from the row.
    const bool isListed = std::any_of(listed.begin(), listed.end(), [&](const Conversation &c) { return c.id == id; });
    QJsonObject event = ok(QStringLiteral("conversation"));
    event.insert(QStringLiteral("conversation"), row ? QJsonValue(conversationOut(*row)) : QJsonValue(QJsonValue::Null));
    event.insert(QStringLiteral("members"), memberRows);
    event.insert(QStringLiteral("activeMembers"), QJsonArray::fromStringList(activeIds));
    // On 64-bit Linux std::int64_t is long while qint64 is long long; without the cast the choice
    // among QJsonValue's numeric constructors is ambiguous.
    event.insert(QStringLiteral("unread"), qint64(unread));
    event.insert(QStringLiteral("listed"), isListed);
    emitEvent(event);
}

// The ids keep the order of the repository's listing, unlike the sorted member ids of the
// "conversation" event, so a test can check that order too. The unread total comes from a query of
// its own and is not summed from the listed rows.
QCoro::Task<> PeerConversations::conversations(QStringList)
{
    std::shared_ptr<ConversationRepository> repository = signedInConversations();
    QCoro::Task<std::vector<Conversation>> listing = repository->fetchConversations().get();
    const std::vector<Conversation> listed = co_await std::move(listing);
    QCoro::Task<std::int64_t> counting = repository->fetchTotalUnreadMessages().getSingle();
    const std::int64_t unread = co_await std::move(counting);
    QJsonArray ids;
    for (const Conversation &c : listed)
        ids.append(c.id);
    QJsonObject event = ok(QStringLiteral("conversations"));
    event.insert(QStringLiteral("ids"), ids);
    event.insert(QStringLiteral("unread"), qint64(unread));
    emitEvent(event);
}

} // namespace tolvic::peer
