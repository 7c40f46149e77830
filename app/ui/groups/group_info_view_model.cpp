/*
 * Follows one group and its members through two live queries and runs the administrative changes
 * to them. The group query writes title, logo and its own error into the state; member deliveries
 * first pass through a worker that sorts and compares them, one run at a time. A change starts in
 * a control method such as saveDetails, passes the operation's checks, reaches the repository
 * through runAction, which holds isWorking meanwhile, and ends in withToast. The changes do not
 * edit the member list themselves: new rows come from the member query.
 */
#include "ui/groups/group_info_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "backend/utils/string_ext.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace tolvic {

namespace {

using Call = std::function<QCoro::Task<>()>;

// Whether the call succeeded; a failure is logged here (even when the dialog went meanwhile).
QCoro::Task<bool> attempt(Call call, QString logLine)
{
    std::exception_ptr failure;
    // call() stands inside the try because it may throw before it has returned a task; both kinds
    // of failure end up in `failure`.
    try {
        QCoro::Task<> running = call();
        // `call` stays in this coroutine's frame until the task is done. A lambda that is itself a
        // coroutine, like the one in updateGroupDetails, reads its captures through that closure,
        // so the closure must outlive the wait.
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger().e(logLine, describeException(failure));
    co_return failure == nullptr;
}

// Stops with OwnerGoneException when the view model goes while the call runs; the call itself
// runs to its end.
QCoro::Task<bool> runAction(GroupInfoViewModel *self, Call call, QString logLine, QString errorText)
{
    // A QCoro::Task runs at once up to its first suspension, so isWorking is set before the caller
    // gets the task back, and an action started right after it is refused. Leaving out the error
    // clears an earlier message.
    self->applyState({.isWorking = true});
    const bool done = co_await guard(self, attempt(std::move(call), logLine));
    if (!done) {
        // Message and end of work go out as one change, so no state in between shows the work
        // finished without its error.
        self->applyState({.error = errorText, .isWorking = false});
        co_return false;
    }
    self->applyState({.isWorking = false});
    co_return true;
}

// The operations below are plain functions that return a task; this gives their checks an answer
// that is finished at once.
QCoro::Task<bool> refused()
{
    co_return false;
}

// Answers an update that has nothing to change.
QCoro::Task<bool> succeeded()
{
    co_return true;
}

// Runs the dialog's side of an action: its toast, only while the dialog (the view model) is open.
GuardedTask withToast(GroupInfoViewModel *self, QCoro::Task<bool> action, QString success, QString fallback)
{
    const bool ok = co_await std::move(action);
    if (self->isClosed())
        co_return;
    // The state's error is the more exact text, for example "Group name cannot be empty."; the
    // fallback serves when the state holds none, as after a refusal that set no message.
    if (ok)
        showSuccessToast(success);
    else
        showErrorToast(self->state().error.value_or(fallback));
}

// The steps lead from the rows shown when the run started to `members`, so both come from the same
// run.
struct MembersRun {
    std::vector<GroupMemberEntry> members;
    std::vector<ListDiffStep> steps;
};

} // namespace

GroupInfoOverlayState GroupInfoOverlayState::copyWith(const Changes &changes) const
{
    GroupInfoOverlayState next = *this;
    if (changes.isLoading)
        next.isLoading = *changes.isLoading;
    if (changes.title)
        next.title = *changes.title;
    // The outer optional says whether the logo changes, the inner one whether there is a logo: an
    // outer value that holds none removes the logo, while no outer value keeps it.
    if (changes.logoId)
        next.logoId = *changes.logoId;
    if (changes.members)
        next.members = *changes.members;
    if (changes.isAdmin)
        next.isAdmin = *changes.isAdmin;
    // A copy that sets no error clears it.
    next.error = changes.error;
    if (changes.isWorking)
        next.isWorking = *changes.isWorking;
    return next;
}

// ---- member model ----

GroupMemberListModel::GroupMemberListModel(QString me, QObject *parent)
    : KeyedListModel(parent)
    , m_me(std::move(me))
{
}

int GroupMemberListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant GroupMemberListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const GroupMemberEntry &entry = m_rows[std::size_t(index.row())];
    switch (role) {
    case UserIdRole:
        return entry.user.id;
    case FullNameRole:
    case Qt::DisplayRole:
        return fullName(entry.user);
    case EmailRole:
        return entry.user.email;
    case ProfilePictureRole:
        return entry.user.profilePicture.value_or(QString());
    case IsAdminRole:
        return entry.status == ConversationMemberStatus::admin;
    case IsMeRole:
        // Without a signed-in id no row counts as the user's own, not even one whose id is empty.
        return !m_me.isEmpty() && entry.user.id == m_me;
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupMemberListModel::roleNames() const
{
    return {{UserIdRole, "userId"},   {FullNameRole, "fullName"}, {EmailRole, "email"}, {ProfilePictureRole, "profilePicture"},
            {IsAdminRole, "isAdmin"}, {IsMeRole, "isMe"}};
}

void GroupMemberListModel::apply(const std::vector<ListDiffStep> &steps, std::vector<GroupMemberEntry> next)
{
    RowEdits edits;
    // The end of the erased range is exclusive: remove(1, 2) on A B C D leaves A D.
    edits.remove = [this](int first, int count) { m_rows.erase(m_rows.begin() + first, m_rows.begin() + first + count); };
    edits.insert = [this, &next](int first, int source, int count) {
        m_rows.insert(m_rows.begin() + first, next.begin() + source, next.begin() + source + count);
    };
    // The row is taken out before `to` is used: move(3, 1) on A B C D leaves A B C and then gives
    // A D B C.
    edits.move = [this](int from, int to) {
        GroupMemberEntry row = std::move(m_rows[std::size_t(from)]);
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + to, std::move(row));
    };
    // Replaces the rows as a whole, which also brings in new contents for rows that kept their
    // place. `next` is moved from here, so no insert may follow.
    edits.takeNext = [this, &next] { m_rows = std::move(next); };
    applySteps(steps, edits);
}

// ---- view model ----

GroupInfoViewModel::GroupInfoViewModel(QObject *parent)
    : GroupInfoViewModel(ServiceRegistry::instance().tryFind<ConversationRepository>(), signedInUserId(), parent)
{
}

// m_model is built from the member m_me, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so m_me has to stay declared before m_model.
// `conversations` may be null; start() then subscribes to nothing.
GroupInfoViewModel::GroupInfoViewModel(std::shared_ptr<ConversationRepository> conversations, QString me, QObject *parent)
    : ViewModel(parent)
    , m_conversations(std::move(conversations))
    , m_me(std::move(me))
    , m_model(new GroupMemberListModel(m_me, this))
{
}

GroupInfoViewModel::~GroupInfoViewModel() = default;

void GroupInfoViewModel::onClose()
{
    // A members run that is already on its worker goes on, but its result is dropped once it sees
    // isClosed().
    m_conversation.cancel();
    m_memberQuery.cancel();
}

void GroupInfoViewModel::setConversationId(const QString &id)
{
    // m_conversationId begins empty, so an empty id set first does nothing; set later, it makes
    // start() cancel both queries without opening new ones.
    if (id == m_conversationId || isClosed())
        return;
    m_conversationId = id;
    emit conversationIdChanged();
    start();
}

QStringList GroupInfoViewModel::memberIds() const
{
    QStringList ids;
    for (const GroupMemberEntry &entry : m_state.members)
        ids.append(entry.user.id);
    return ids;
}

void GroupInfoViewModel::applyState(GroupInfoOverlayState::Changes changes)
{
    tolvic::emitState(this, m_state, m_state.copyWith(changes), &GroupInfoViewModel::stateChanged);
}

void GroupInfoViewModel::start()
{
    // A running subscription is cancelled before a new one starts.
    m_conversation.cancel();
    m_memberQuery.cancel();
    if (!m_conversations || m_conversationId.isEmpty())
        return;
    // Members runs publish this message again, so one left from the previous group would show up
    // on the new one.
    m_conversationError.reset();
    m_conversation =
        m_conversations->fetchConversation(m_conversationId)
            .watchSingleOrNull(
                [this](std::optional<Conversation> conversation) {
                    if (!conversation) {
                        // Remembered outside m_state as well, because a later change that sets no
                        // error would wipe it there, and the members run needs it to show it
                        // again.
                        m_conversationError = QStringLiteral("Group not found.");
                        applyState({.isLoading = false, .error = m_conversationError});
                        return;
                    }
                    m_conversationError.reset();
                    applyState(
                        {.isLoading = false, .title = conversation->title.value_or(QStringLiteral("Group")), .logoId = conversation->logo});
                },
                [this](std::exception_ptr error) {
                    logger().e(QStringLiteral("Error while loading group info"), describeException(error));
                    m_conversationError = QStringLiteral("Unable to load group info.");
                    applyState({.isLoading = false, .error = m_conversationError});
                });
    m_memberQuery = m_conversations->fetchConversationMembers(m_conversationId)
                        .watch([this](std::vector<ConversationMemberDetails> details) { onMembers(std::move(details)); },
                               [this](std::exception_ptr error) {
                                   // This message is not kept in m_conversationError, so the next
                                   // members run that succeeds replaces it.
                                   logger().e(QStringLiteral("Error while loading group members"), describeException(error));
                                   applyState({.isLoading = false, .error = QStringLiteral("Unable to load group members.")});
                               });
}

std::vector<GroupMemberEntry> GroupInfoViewModel::sortedMembers(const std::vector<ConversationMemberDetails> &details)
{
    std::vector<GroupMemberEntry> entries;
    entries.reserve(details.size());
    for (const ConversationMemberDetails &member : details)
        entries.push_back(GroupMemberEntry{member.user, member.member.status});
    // Admins Zoe and Bob and member Adam come out as Bob, Zoe, Adam. Names compare by character
    // code, so "Zoe" stands before "adam"; the stable sort leaves members of equal rank and name
    // in the order delivered. It uses nothing but its argument, which lets it run on the worker.
    std::stable_sort(entries.begin(), entries.end(), [](const GroupMemberEntry &a, const GroupMemberEntry &b) {
        const bool aAdmin = a.status == ConversationMemberStatus::admin;
        const bool bAdmin = b.status == ConversationMemberStatus::admin;
        if (aAdmin != bAdmin)
            return aAdmin;
        return fullName(a.user) < fullName(b.user);
    });
    return entries;
}

void GroupInfoViewModel::onMembers(std::vector<ConversationMemberDetails> details)
{
    if (isClosed())
        return;
    // The worker shares this list without copying it. A new delivery replaces the pointer, and the
    // old list lives on until the run that uses it ends.
    m_latestMembers = std::make_shared<const std::vector<ConversationMemberDetails>>(std::move(details));
    // Deliveries during a run collapse into one: if three arrive, a single further run follows,
    // with the third.
    m_membersDirty = true;
    startMembersRun();
}

void GroupInfoViewModel::startMembersRun()
{
    // One run at a time keeps the model unchanged between the comparison and apply(), so the steps
    // fit the rows they were worked out for.
    if (m_membersRunning || !m_membersDirty || isClosed())
        return;
    m_membersRunning = true;
    // Cleared before the work starts, so a delivery that arrives during the run sets it again and
    // is noticed at the end.
    m_membersDirty = false;
    m_model->setUpdating(true);
    // `shown` is a copy of the rows, as the worker must not read the model that belongs to the UI
    // thread.
    std::function<MembersRun()> work = [details = m_latestMembers, shown = m_model->entries()]() {
        MembersRun run;
        run.members = sortedMembers(*details);
        std::vector<QString> before;
        for (const GroupMemberEntry &entry : shown)
            before.push_back(entry.user.id);
        std::vector<QString> after;
        for (const GroupMemberEntry &entry : run.members)
            after.push_back(entry.user.id);
        // The comparison includes the status, so a member who becomes an admin counts as changed
        // although the id is the same.
        run.steps = diffKeyedLists(before, after, [&](int b, int a) { return shown[std::size_t(b)] == run.members[std::size_t(a)]; });
        return run;
    };
    startDetached(
        this,
        [this, work = std::move(work)]() -> GuardedTask {
            MembersRun run = co_await QtConcurrent::run(work);
            // Cleared before the follow-up below, as startMembersRun() would otherwise return at
            // its first check.
            m_membersRunning = false;
            if (!isClosed()) {
                // The user's own rights come from their own row: without that row, or without a
                // signed-in id, isAdmin becomes false.
                bool admin = false;
                for (const GroupMemberEntry &entry : run.members)
                    admin = admin || (!m_me.isEmpty() && entry.user.id == m_me && entry.status == ConversationMemberStatus::admin);
                // The rows change before the state, so a reader reacting to the new memberCount
                // finds the model up to date. apply() gets a copy here, because the same list is
                // moved into the state next.
                m_model->apply(run.steps, run.members);
                // The group's own message (missing, or unreadable) stays whichever query answers
                // last; any other error goes.
                applyState({.isLoading = false, .members = std::move(run.members), .isAdmin = admin, .error = m_conversationError});
            }
            // A newer list came in during this run. The next run starts from the rows just
            // applied, and the updating flag stays set until no run follows.
            if (m_membersDirty && !isClosed()) {
                startMembersRun();
                co_return;
            }
            m_model->setUpdating(false);
        },
        QStringLiteral("Unable to list the group members"));
}

QCoro::Task<bool> GroupInfoViewModel::updateGroupDetails(QString title, std::optional<QByteArray> image)
{
    // These checks run as soon as the method is called, before any task of the repository exists.
    if (isClosed() || m_state.isWorking)
        return refused();
    const QString trimmed = title.trimmed();
    // isAdmin is false until the first members run has finished, so an update before that is
    // refused too.
    if (!m_state.isAdmin) {
        applyState({.error = QStringLiteral("Only admins can update group details.")});
        return refused();
    }
    if (trimmed.isEmpty()) {
        applyState({.error = QStringLiteral("Group name cannot be empty.")});
        return refused();
    }
    // Both sides are trimmed, so " Team " against "Team" is no rename.
    const bool rename = trimmed != m_state.title.trimmed();
    // Saving without a change counts as a success and reaches neither the repository nor
    // isWorking.
    if (!rename && !image)
        return succeeded();
    // Everything is captured by value and `this` is left out, because the call runs to its end
    // even when the view model goes. The steps run in order: a rename that fails throws, and the
    // picture is not sent.
    Call call = [conversations = m_conversations, id = m_conversationId, trimmed, rename, image]() -> QCoro::Task<> {
        if (rename) {
            QCoro::Task<> renaming = conversations->updateGroupName(id, trimmed);
            co_await std::move(renaming);
        }
        if (image) {
            QCoro::Task<> uploading = conversations->updateGroupImage(id, *image);
            co_await std::move(uploading);
        }
    };
    return runAction(this, std::move(call), QStringLiteral("Error while updating group details"),
                     QStringLiteral("Unable to update group details."));
}

QCoro::Task<bool> GroupInfoViewModel::addMembers(QStringList userIds)
{
    // An empty choice is refused without a message in the state.
    if (isClosed() || m_state.isWorking || userIds.isEmpty())
        return refused();
    // The shared pointer keeps the repository alive for the call, independent of the view model.
    Call call = [conversations = m_conversations, id = m_conversationId, userIds]() {
        return conversations->addGroupParticipants(id, userIds);
    };
    return runAction(this, std::move(call), QStringLiteral("Error while adding group participants"),
                     QStringLiteral("Unable to add members."));
}

QCoro::Task<bool> GroupInfoViewModel::removeMember(QString userId)
{
    if (isClosed() || m_state.isWorking)
        return refused();
    Call call = [conversations = m_conversations, id = m_conversationId, userId]() {
        // The repository takes a list, so the single id is wrapped in one.
        return conversations->removeGroupParticipants(id, QStringList{userId});
    };
    return runAction(this, std::move(call), QStringLiteral("Error while removing group participant"),
                     QStringLiteral("Unable to remove member."));
}

QCoro::Task<bool> GroupInfoViewModel::toggleAdmin(QString userId, bool isAdmin)
{
    if (isClosed() || m_state.isWorking)
        return refused();
    Call call = [conversations = m_conversations, id = m_conversationId, userId, isAdmin]() {
        // `isAdmin` is the role the member has now: true takes it away, false grants it.
        return isAdmin ? conversations->removeGroupAdmin(id, userId) : conversations->makeGroupAdmin(id, userId);
    };
    return runAction(this, std::move(call), QStringLiteral("Error while updating admin status"),
                     QStringLiteral("Unable to update admin status."));
}

void GroupInfoViewModel::saveDetails(const QString &title, const QVariant &image, bool hasImage)
{
    // The operation would refuse in the same cases, and withToast would turn that into an error
    // toast; returning here keeps a second press silent.
    if (isClosed() || m_state.isWorking)
        return;
    // `hasImage` alone decides whether a picture is sent: without it the operation gets no value
    // and keeps the present one, whatever `image` holds.
    startDetached(
        this,
        [this, title, image = hasImage ? std::optional<QByteArray>(image.toByteArray()) : std::nullopt]() {
            return withToast(this, updateGroupDetails(title, image), QStringLiteral("Group updated."),
                             QStringLiteral("Unable to update group."));
        },
        QStringLiteral("Error while updating group details"));
}

void GroupInfoViewModel::addChosenMembers(const QStringList &userIds)
{
    // Checked here as well as in addMembers, so that confirming an empty choice shows no toast.
    if (isClosed() || m_state.isWorking || userIds.isEmpty())
        return;
    startDetached(
        this,
        [this, userIds]() {
            return withToast(this, addMembers(userIds), QStringLiteral("Members added to group."),
                             QStringLiteral("Unable to add members."));
        },
        QStringLiteral("Error while adding group participants"));
}

void GroupInfoViewModel::removeConfirmed(const QString &userId)
{
    if (isClosed() || m_state.isWorking)
        return;
    startDetached(
        this,
        [this, userId]() {
            return withToast(this, removeMember(userId), QStringLiteral("Member removed."), QStringLiteral("Unable to remove member."));
        },
        QStringLiteral("Error while removing group participant"));
}

void GroupInfoViewModel::toggleAdminPressed(const QString &userId, bool isAdmin)
{
    if (isClosed() || m_state.isWorking)
        return;
    // The success text follows the role before the change, like the operation: true was an admin,
    // so the toast says "Admin removed."
    startDetached(
        this,
        [this, userId, isAdmin]() {
            return withToast(this, toggleAdmin(userId, isAdmin),
                             isAdmin ? QStringLiteral("Admin removed.") : QStringLiteral("Admin added."),
                             QStringLiteral("Unable to update admin status."));
        },
        QStringLiteral("Error while updating admin status"));
}

} // namespace tolvic

namespace tolvic {

void GroupInfoViewModel::pictureFailed(const QString &error)
{
    // Logged even after the dialog has closed; the toast needs it open.
    logger().e(QStringLiteral("Unable to select group avatar"), error);
    if (!isClosed())
        showErrorToast(QStringLiteral("Unable to select image."));
}

} // namespace tolvic
