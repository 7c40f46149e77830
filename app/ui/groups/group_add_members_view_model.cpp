/*
 * Keeps the contacts that can be added to a group, together with the search text and the ticked
 * ids. A live query delivers users to takeUsers, which leaves out the existing members and applies
 * the filter; updateFilter filters again the users already held. Both publish the new state first
 * and then call refreshRows, which compares the filtered users with the rows on screen on a worker
 * thread and brings the resulting steps back to the list model. The existing ids belong before the
 * query's start, because they are read when users arrive.
 */
#include "ui/groups/group_add_members_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "backend/utils/string_ext.h"
#include "ui/components/toasts.h"
#include "ui/components/user_list_view_model.h"

#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace tolvic {

namespace {

struct Run {
    std::vector<User> rows;
    std::vector<ListDiffStep> steps;
};

std::vector<User> filtered(const std::vector<User> &users, const QString &filter)
{
    std::vector<User> kept;
    for (const User &user : users) {
        if (UserListViewModel::passesFilter(user, filter))
            kept.push_back(user);
    }
    return kept;
}

} // namespace

// ---- model ----

AddableUserListModel::AddableUserListModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int AddableUserListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant AddableUserListModel::data(const QModelIndex &index, int role) const
{
    // Turns away an invalid, out-of-range or child index, so the subscript below stays within
    // m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const User &user = m_rows[std::size_t(index.row())];
    switch (role) {
    case UserIdRole:
        return user.id;
    case FullNameRole:
    case Qt::DisplayRole:
        return fullName(user);
    case EmailRole:
        return user.email;
    case ProfilePictureRole:
        return user.profilePicture.value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> AddableUserListModel::roleNames() const
{
    return {{UserIdRole, "userId"}, {FullNameRole, "fullName"}, {EmailRole, "email"}, {ProfilePictureRole, "profilePicture"}};
}

void AddableUserListModel::apply(const std::vector<ListDiffStep> &steps, std::vector<User> next)
{
    // The edits refer to `next`, so they are usable just during this call. Insert copies out of
    // `next` instead of moving, because takeNext hands over that whole list.
    RowEdits edits;
    edits.remove = [this](int first, int count) { m_rows.erase(m_rows.begin() + first, m_rows.begin() + first + count); };
    edits.insert = [this, &next](int first, int source, int count) {
        m_rows.insert(m_rows.begin() + first, next.begin() + source, next.begin() + source + count);
    };
    // `to` counts positions after the row was taken out: with A B C D, move(0, 2) first leaves B C
    // D and then gives B C A D.
    edits.move = [this](int from, int to) {
        User row = std::move(m_rows[std::size_t(from)]);
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + to, std::move(row));
    };
    edits.takeNext = [this, &next] { m_rows = std::move(next); };
    applySteps(steps, edits);
}

// ---- view model ----

GroupAddMembersViewModel::GroupAddMembersViewModel(QObject *parent)
    : ViewModel(parent)
    , m_model(new AddableUserListModel(this))
{
}

GroupAddMembersViewModel::~GroupAddMembersViewModel() = default;

void GroupAddMembersViewModel::onClose()
{
    // A list run still on its worker is not stopped here; it drops its result at its own
    // isClosed() check.
    m_subscription.cancel();
}

void GroupAddMembersViewModel::emitState(GroupAddMembersState next)
{
    tolvic::emitState(this, m_state, std::move(next), &GroupAddMembersViewModel::stateChanged);
}

void GroupAddMembersViewModel::setExistingMemberIds(const QStringList &ids)
{
    // m_started is part of the test because an empty list equals the initial m_existing: comparing
    // the ids alone would return here and leave the query unstarted.
    if (isClosed() || (m_started && ids == m_existing))
        return;
    m_existing = ids;
    emit existingMemberIdsChanged();
    start();
}

void GroupAddMembersViewModel::start()
{
    if (m_started || isClosed())
        return;
    m_started = true;
    auto &registry = ServiceRegistry::instance();
    const auto users = registry.tryFind<UserRepository>();
    if (!users)
        return;
    m_subscription = users->getAllUsers().watch([this](std::vector<User> rows) { takeUsers(std::move(rows)); },
                                                [this](std::exception_ptr error) { takeError(error); });
}

void GroupAddMembersViewModel::takeUsers(std::vector<User> users)
{
    if (isClosed())
        return;
    const QSet<QString> existing(m_existing.begin(), m_existing.end());
    // Starting from a copy keeps the filter and the ticks, so text typed before the first delivery
    // already applies to it.
    GroupAddMembersState next = m_state;
    next.availableUsers.clear();
    for (User &user : users) {
        if (!existing.contains(user.id))
            next.availableUsers.push_back(std::move(user));
    }
    next.filteredUsers = filtered(next.availableUsers, next.filter);
    next.isLoading = false;
    next.error.reset();
    // refreshRows reads m_state.filteredUsers, so the new state has to be in place first.
    emitState(std::move(next));
    refreshRows();
}

void GroupAddMembersViewModel::takeError(std::exception_ptr error)
{
    if (isClosed())
        return;
    logger().e(QStringLiteral("Error while loading contacts"), describeException(error));
    // Users loaded earlier stay in the state; the next delivery clears the message.
    GroupAddMembersState next = m_state;
    next.isLoading = false;
    next.error = QStringLiteral("Unable to load contacts.");
    emitState(std::move(next));
}

void GroupAddMembersViewModel::updateFilter(const QString &text)
{
    if (isClosed())
        return;
    start();
    GroupAddMembersState next = m_state;
    next.filter = text;
    next.filteredUsers = filtered(next.availableUsers, next.filter);
    next.error.reset();
    emitState(std::move(next));
    refreshRows();
}

// The list's steps towards the filtered users, worked out off the UI thread; the newest run's
// result wins, older ones are dropped.
void GroupAddMembersViewModel::refreshRows()
{
    // If two quick filter changes start runs 1 and 2 and run 1 ends last, it finds m_runs at 2 and
    // gives up.
    const int run = ++m_runs;
    // The worker gets its own copies of both lists, since the UI thread may change m_state and the
    // model meanwhile.
    std::function<Run()> work = [next = m_state.filteredUsers, shown = m_model->users()]() {
        Run result;
        result.rows = next;
        std::vector<QString> before;
        before.reserve(shown.size());
        for (const User &user : shown)
            before.push_back(user.id);
        std::vector<QString> after;
        after.reserve(result.rows.size());
        for (const User &user : result.rows)
            after.push_back(user.id);
        // Ids tell which rows are the same; comparing the whole users reveals a row whose contents
        // changed under the same id.
        result.steps = diffKeyedLists(before, after, [&](int b, int a) { return shown[std::size_t(b)] == result.rows[std::size_t(a)]; });
        return result;
    };
    m_model->setUpdating(true);
    startDetached(
        this,
        [this, run, work = std::move(work)]() -> GuardedTask {
            Run result = co_await QtConcurrent::run(work);
            // As older runs stop here, the rows are still those the newest run was compared with,
            // and its steps fit. A dropped run leaves the updating flag for the newer one to
            // clear.
            if (run != m_runs || isClosed())
                co_return;
            m_model->apply(result.steps, std::move(result.rows));
            m_model->setUpdating(false);
        },
        QStringLiteral("Unable to list the contacts"));
}

void GroupAddMembersViewModel::updateUserSelection(const QString &userId, bool selected)
{
    if (isClosed())
        return;
    // A repeated tick would store the id twice and count one contact twice towards the limit.
    if (selected && m_state.selectedUserIds.contains(userId))
        return;
    QStringList ticked = m_state.selectedUserIds;
    if (selected)
        ticked.append(userId);
    else
        ticked.removeAll(userId);
    // With 20 existing members a fifth tick gives 25 and passes; a sixth gives 26 and is turned
    // away. The tick was made on a copy, so m_state is still unchanged here.
    if (m_existing.size() + ticked.size() > kMaxMembers) {
        showErrorToast(QStringLiteral("Cannot add more than 25 members to a group"));
        return;
    }
    GroupAddMembersState next = m_state;
    next.selectedUserIds = ticked;
    next.error.reset();
    emitState(std::move(next));
}

} // namespace tolvic
