#include "ui/components/user_list_view_model.h"

#include "backend/async/detached.h"
#include "backend/database/contact_order.h"
#include "backend/logger.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "backend/utils/string_ext.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QHash>
#include <QStringList>
#include <QStringMatcher>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <numeric>

namespace tolvic {

namespace {

const std::vector<User> &emptyUsers()
{
    static const std::vector<User> none;
    return none;
}

// The rows of `grouped` that pass the filter (their first of each section marked again), their
// places in `grouped`, and the users that pass in the order of `users`. One scan: the filter text is
// searched for in the full name and the e-mail address kept in each entry, ignoring case.
struct Filtered {
    UserListState::Users users;
    std::shared_ptr<const std::vector<UserListEntry>> shown;
    std::shared_ptr<const std::vector<int>> ranks;
};

Filtered filterGrouped(const UserListState::Users &users, const std::shared_ptr<const std::vector<UserListEntry>> &grouped,
                       const QString &filter)
{
    Filtered out;
    auto ranks = std::make_shared<std::vector<int>>();
    if (filter.isEmpty()) {
        // Everybody passes: the lists are shown as they are, no copies.
        out.users = users;
        out.shown = grouped;
        ranks->resize(grouped->size());
        std::iota(ranks->begin(), ranks->end(), 0);
        out.ranks = std::move(ranks);
        return out;
    }
    // The same test as passesFilter, with the search prepared once for all entries.
    const QStringMatcher matcher(filter, Qt::CaseInsensitive);
    std::vector<char> passes(users->size(), 0);
    auto shown = std::make_shared<std::vector<UserListEntry>>();
    for (int i = 0; i < int(grouped->size()); ++i) {
        const UserListEntry &entry = (*grouped)[std::size_t(i)];
        if (matcher.indexIn(entry.fullName) < 0 && matcher.indexIn(entry.user.email) < 0)
            continue;
        shown->push_back(entry);
        ranks->push_back(i);
        if (entry.userIndex >= 0 && entry.userIndex < int(passes.size()))
            passes[std::size_t(entry.userIndex)] = 1;
    }
    auto passing = std::make_shared<std::vector<User>>();
    passing->reserve(shown->size());
    for (std::size_t i = 0; i < users->size(); ++i) {
        if (passes[i])
            passing->push_back((*users)[i]);
    }
    out.users = std::move(passing);
    out.shown = std::move(shown);
    out.ranks = std::move(ranks);
    return out;
}

// The steps from `before` to the next list when the rows they share keep their order:
// `oldIndexOf` gives for each next row its index in `before` (-1 for a new row), rising along the
// next list. Removals from the back, then insertions in the new order, then changes. Linear.
std::vector<ListDiffStep> diffKeepingOrder(int beforeCount, const std::vector<int> &oldIndexOf,
                                           const std::function<bool(int beforeIndex, int afterIndex)> &sameContent)
{
    std::vector<ListDiffStep> steps;
    std::vector<char> kept(std::size_t(beforeCount), 0);
    for (int old : oldIndexOf) {
        if (old >= 0)
            kept[std::size_t(old)] = 1;
    }
    for (int i = beforeCount - 1; i >= 0; --i) {
        if (kept[std::size_t(i)])
            continue;
        if (!steps.empty() && steps.back().first == i + 1)
            steps.back() = ListDiffStep{ListDiffStep::remove, i, steps.back().count + 1, 0, 0};
        else
            steps.push_back(ListDiffStep{ListDiffStep::remove, i, 1, 0, 0});
    }
    // What is left of the old list is the new list without its new rows, in the same order, so
    // each new row goes in at its own index.
    for (int i = 0; i < int(oldIndexOf.size()); ++i) {
        if (oldIndexOf[std::size_t(i)] >= 0)
            continue;
        ListDiffStep *last = steps.empty() ? nullptr : &steps.back();
        if (last && last->kind == ListDiffStep::insert && last->first + last->count == i)
            ++last->count;
        else
            steps.push_back(ListDiffStep{ListDiffStep::insert, i, 1, 0, i});
    }
    for (int i = 0; i < int(oldIndexOf.size()); ++i) {
        const int old = oldIndexOf[std::size_t(i)];
        if (old >= 0 && !sameContent(old, i))
            steps.push_back(ListDiffStep{ListDiffStep::change, i, 1, 0, 0});
    }
    return steps;
}

// Steps between two lists that both keep the order of one list (their entries' ranks in it rise).
std::vector<ListDiffStep> diffSubsequences(const std::vector<int> &before, const std::vector<int> &after,
                                           const std::function<bool(int beforeIndex, int afterIndex)> &sameContent)
{
    std::vector<int> oldIndexOf(after.size(), -1);
    for (std::size_t b = 0, a = 0; b < before.size() && a < after.size();) {
        if (before[b] == after[a]) {
            oldIndexOf[a] = int(b);
            ++b;
            ++a;
        } else if (before[b] < after[a]) {
            ++b;
        } else {
            ++a;
        }
    }
    return diffKeepingOrder(int(before.size()), oldIndexOf, sameContent);
}

// Steps from the shown rows to a list made from other rows: linear when the rows both hold keep
// their order (the usual case: the first rows joined by the rest, an added or removed contact),
// else the general keyed comparison.
std::vector<ListDiffStep> diffNewList(const std::vector<UserListEntry> &before, const std::vector<UserListEntry> &after)
{
    const auto same = [&](int b, int a) { return before[std::size_t(b)] == after[std::size_t(a)]; };
    QHash<QString, int> beforeIndex;
    beforeIndex.reserve(qsizetype(before.size()));
    for (int i = 0; i < int(before.size()); ++i)
        beforeIndex.insert(before[std::size_t(i)].user.id, i);
    std::vector<int> oldIndexOf(after.size(), -1);
    int last = -1;
    bool inOrder = true;
    for (std::size_t i = 0; i < after.size() && inOrder; ++i) {
        const int old = beforeIndex.value(after[i].user.id, -1);
        if (old >= 0) {
            inOrder = old > last;
            last = old;
        }
        oldIndexOf[i] = old;
    }
    if (inOrder)
        return diffKeepingOrder(int(before.size()), oldIndexOf, same);
    std::vector<QString> beforeKeys;
    beforeKeys.reserve(before.size());
    for (const UserListEntry &entry : before)
        beforeKeys.push_back(entry.user.id);
    std::vector<QString> afterKeys;
    afterKeys.reserve(after.size());
    for (const UserListEntry &entry : after)
        afterKeys.push_back(entry.user.id);
    return diffKeyedLists(beforeKeys, afterKeys, same);
}

struct RunInput {
    std::shared_ptr<const RowBatch<User>> rows;
    bool rowsChanged = false;
    UserListState::Users users;
    std::shared_ptr<const std::vector<UserListEntry>> grouped;
    QString filter;
    // The rows on screen and their ranks in `grouped` (valid while `grouped` is unchanged; none
    // for the first rows, read on their own).
    std::shared_ptr<const std::vector<UserListEntry>> shown;
    std::shared_ptr<const std::vector<int>> shownRanks;
};

struct RunResult {
    std::exception_ptr error;
    UserListState::Users users;
    UserListState::Users filtered;
    std::shared_ptr<const std::vector<UserListEntry>> grouped;
    std::shared_ptr<const std::vector<UserListEntry>> shown;
    std::shared_ptr<const std::vector<int>> shownRanks;
    std::vector<ListDiffStep> steps;
};

// The filtered rows of `result`'s grouped list and the steps to them from the shown ones.
void showFiltered(const RunInput &input, RunResult &result)
{
    Filtered filtered = filterGrouped(result.users, result.grouped, input.filter);
    const std::vector<UserListEntry> &before = *input.shown;
    const std::vector<UserListEntry> &after = *filtered.shown;
    if (result.grouped == input.grouped && input.shownRanks) {
        result.steps = diffSubsequences(*input.shownRanks, *filtered.ranks,
                                        [&](int b, int a) { return before[std::size_t(b)] == after[std::size_t(a)]; });
    } else if (before.empty()) {
        if (!after.empty())
            result.steps.push_back(ListDiffStep{ListDiffStep::insert, 0, int(after.size()), 0, 0});
    } else {
        result.steps = diffNewList(before, after);
    }
    result.filtered = std::move(filtered.users);
    result.shown = std::move(filtered.shown);
    result.shownRanks = std::move(filtered.ranks);
}

RunResult runOnce(const RunInput &input)
{
    RunResult result;
    try {
        if (input.rowsChanged || !input.users) {
            auto users = std::make_shared<std::vector<User>>();
            users->reserve(input.rows->size());
            for (std::size_t i = 0; i < input.rows->size(); ++i)
                users->push_back(input.rows->at(i));
            result.grouped = std::make_shared<const std::vector<UserListEntry>>(UserListViewModel::groupedEntries(*users));
            result.users = std::move(users);
        } else {
            result.users = input.users;
            result.grouped = input.grouped;
        }
    } catch (...) {
        result.error = std::current_exception();
        return result;
    }
    showFiltered(input, result);
    return result;
}

} // namespace

// ---- state ----

UserListState UserListState::loaded(std::vector<User> allUsers, std::vector<User> filteredUsers)
{
    return loaded(std::make_shared<const std::vector<User>>(std::move(allUsers)),
                  std::make_shared<const std::vector<User>>(std::move(filteredUsers)));
}

UserListState UserListState::loaded(Users allUsers, Users filteredUsers)
{
    UserListState state;
    state.isLoading = false;
    state.allUsers = std::move(allUsers);
    state.filteredUsers = std::move(filteredUsers);
    return state;
}

const std::vector<User> &UserListState::all() const
{
    return allUsers ? *allUsers : emptyUsers();
}

const std::vector<User> &UserListState::filtered() const
{
    return filteredUsers ? *filteredUsers : emptyUsers();
}

bool UserListState::operator==(const UserListState &other) const
{
    const auto sameList = [](const Users &a, const Users &b) { return a == b || (a ? *a : emptyUsers()) == (b ? *b : emptyUsers()); };
    return isLoading == other.isLoading && sameList(allUsers, other.allUsers) && sameList(filteredUsers, other.filteredUsers);
}

QString UserListState::toString() const
{
    if (isLoading)
        return QStringLiteral("UserListState.loading()");
    const auto text = [](const std::vector<User> &users) {
        QStringList items;
        for (const User &user : users)
            items.append(user.toString());
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    };
    return QStringLiteral("UserListState.loaded(allUsers: %1, filteredUsers: %2)").arg(text(all()), text(filtered()));
}

// ---- model ----

UserListModel::UserListModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int UserListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant UserListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const UserListEntry &entry = *m_rows[std::size_t(index.row())];
    switch (role) {
    case UserIdRole:
        return entry.user.id;
    case FullNameRole:
    case Qt::DisplayRole:
        return entry.fullName;
    case EmailRole:
        return entry.user.email;
    case ProfilePictureRole:
        return entry.user.profilePicture.value_or(QString());
    case SectionRole:
        return entry.section;
    default:
        return {};
    }
}

QHash<int, QByteArray> UserListModel::roleNames() const
{
    return {{UserIdRole, "userId"},
            {FullNameRole, "fullName"},
            {EmailRole, "email"},
            {ProfilePictureRole, "profilePicture"},
            {SectionRole, "section"}};
}

std::vector<UserListEntry> UserListModel::entries() const
{
    std::vector<UserListEntry> out;
    out.reserve(m_rows.size());
    for (const UserListEntry *row : m_rows)
        out.push_back(*row);
    return out;
}

void UserListModel::apply(const std::vector<ListDiffStep> &steps, std::shared_ptr<const std::vector<UserListEntry>> next)
{
    // The old list stays alive until every row points into the next one.
    const std::shared_ptr<const std::vector<UserListEntry>> old = m_shown;
    RowEdits edits;
    edits.remove = [this](int first, int count) { m_rows.erase(m_rows.begin() + first, m_rows.begin() + first + count); };
    edits.insert = [this, &next](int first, int source, int count) {
        std::vector<const UserListEntry *> added;
        added.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            added.push_back(&(*next)[std::size_t(source + i)]);
        m_rows.insert(m_rows.begin() + first, added.begin(), added.end());
    };
    edits.move = [this](int from, int to) {
        const UserListEntry *row = m_rows[std::size_t(from)];
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + to, row);
    };
    edits.takeNext = [this, &next] {
        m_rows.clear();
        m_rows.reserve(next->size());
        for (const UserListEntry &entry : *next)
            m_rows.push_back(&entry);
        m_shown = next;
    };
    applySteps(steps, edits);
}

// ---- view model ----

UserListViewModel::UserListViewModel(QObject *parent)
    : ViewModel(parent)
    , m_model(new UserListModel(this))
{
    connect(m_model, &UserListModel::countChanged, this, &UserListViewModel::hasRowsChanged);
    auto &registry = ServiceRegistry::instance();
    const auto users = registry.tryFind<UserRepository>();
    if (!users)
        return;
    // Asked first: the database answers in turn, so the first rows come before the whole list.
    startDetached(
        this,
        [this, query = users->getFirstUsers(firstRows)]() -> GuardedTask {
            SelectQuery<User> reading = query;
            std::vector<User> rows = co_await reading.get();
            onFirstRows(std::move(rows));
        },
        QStringLiteral("Unable to read the first contacts"));
    m_subscription = users->getAllUsers().watchUnmapped(
        [this](RowBatch<User> rows) { onRows(std::move(rows)); },
        [](std::exception_ptr error) { logger().e(QStringLiteral("Unable to load the contacts"), describeException(error)); });
}

UserListViewModel::~UserListViewModel() = default;

void UserListViewModel::onClose()
{
    m_subscription.cancel();
}

void UserListViewModel::onFirstRows(std::vector<User> users)
{
    // Only as a stand-in for the whole list, in the order it will have: not once that list (or a
    // run of it) is there, and not under a filter, which the first rows alone cannot answer.
    if (isClosed() || m_rows || m_running || !m_filter.isEmpty() || m_model->rowCount() > 0 || users.empty())
        return;
    auto shown = std::make_shared<const std::vector<UserListEntry>>(groupedEntries(users));
    show({ListDiffStep{ListDiffStep::insert, 0, int(shown->size()), 0, 0}}, shown);
    // Their places in the whole list are not known yet: the whole list is compared by key.
    m_shownRanks.reset();
}

void UserListViewModel::show(const std::vector<ListDiffStep> &steps, std::shared_ptr<const std::vector<UserListEntry>> shown)
{
    m_shown = shown;
    m_model->apply(steps, std::move(shown));
}

void UserListViewModel::updateFilter(const QString &text)
{
    if (text == m_filter)
        return;
    m_filter = text;
    emit filterChanged();
    // Loading: kept for the whole list.
    if (!m_rows)
        return;
    if (m_running || m_rowsChanged || !m_grouped || !m_shownRanks) {
        m_dirty = true;
        startRun();
        return;
    }
    applyFilterNow();
}

void UserListViewModel::applyFilterNow()
{
    // The sorted list is in memory: filtering it is one scan, done at once on this thread.
    RunInput input;
    input.users = m_users;
    input.grouped = m_grouped;
    input.filter = m_filter;
    input.shown = m_shown ? m_shown : std::make_shared<const std::vector<UserListEntry>>();
    input.shownRanks = m_shownRanks;
    RunResult result;
    result.users = m_users;
    result.grouped = m_grouped;
    showFiltered(input, result);
    m_shownRanks = result.shownRanks;
    show(result.steps, result.shown);
    emitState(this, m_state, UserListState::loaded(std::move(result.users), std::move(result.filtered)), &UserListViewModel::stateChanged);
}

bool UserListViewModel::passesFilter(const User &user, const QString &filter)
{
    if (filter.isEmpty())
        return true;
    return fullName(user).contains(filter, Qt::CaseInsensitive) || user.email.contains(filter, Qt::CaseInsensitive);
}

QString UserListViewModel::sectionOf(const QString &fullName)
{
    return ContactOrder::sectionOf(fullName);
}

std::vector<UserListEntry> UserListViewModel::groupedEntries(const std::vector<User> &users)
{
    std::vector<UserListEntry> entries;
    entries.reserve(users.size());
    for (int i = 0; i < int(users.size()); ++i) {
        UserListEntry entry;
        entry.user = users[std::size_t(i)];
        entry.fullName = fullName(entry.user);
        entry.section = sectionOf(entry.fullName);
        entry.userIndex = i;
        entries.push_back(std::move(entry));
    }
    // The order of ContactOrder::compareNames (the database's index follows it too), with sort
    // keys: comparing keys is far cheaper than collating texts.
    const ContactOrder contactOrder;
    const QCollator &collator = contactOrder.collator();
    // The sections in their order, once each (there are few): each entry gets its section's rank.
    std::vector<QString> sections;
    {
        QHash<QString, int> seen;
        for (const UserListEntry &entry : entries) {
            if (!seen.contains(entry.section)) {
                seen.insert(entry.section, 0);
                sections.push_back(entry.section);
            }
        }
        std::vector<QCollatorSortKey> keys;
        keys.reserve(sections.size());
        for (const QString &section : sections)
            keys.push_back(collator.sortKey(section));
        std::vector<std::size_t> bySection(sections.size());
        std::iota(bySection.begin(), bySection.end(), std::size_t(0));
        std::sort(bySection.begin(), bySection.end(), [&](std::size_t a, std::size_t b) {
            const int order = keys[a].compare(keys[b]);
            // Sections the locale does not tell apart still stay whole.
            return order != 0 ? order < 0 : sections[a] < sections[b];
        });
        for (std::size_t rank = 0; rank < bySection.size(); ++rank)
            seen.insert(sections[bySection[rank]], int(rank));
        for (UserListEntry &entry : entries)
            entry.sectionRank = seen.value(entry.section);
    }
    std::vector<QCollatorSortKey> nameKeys;
    nameKeys.reserve(entries.size());
    for (const UserListEntry &entry : entries)
        nameKeys.push_back(collator.sortKey(entry.fullName));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const UserListEntry &x = entries[a];
        const UserListEntry &y = entries[b];
        if (x.sectionRank != y.sectionRank)
            return x.sectionRank < y.sectionRank;
        const int byName = nameKeys[a].compare(nameKeys[b]);
        if (byName != 0)
            return byName < 0;
        // As the index orders equal names: by id, in code point order.
        return compareCodePoints(x.user.id, y.user.id) < 0;
    });
    std::vector<UserListEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) {
        sorted.push_back(std::move(entries[i]));
    }
    return sorted;
}

void UserListViewModel::onRows(RowBatch<User> rows)
{
    if (isClosed())
        return;
    m_rows = std::make_shared<const RowBatch<User>>(std::move(rows));
    m_rowsChanged = true;
    m_dirty = true;
    startRun();
}

void UserListViewModel::startRun()
{
    if (m_running || !m_dirty || isClosed())
        return;
    m_running = true;
    m_dirty = false;
    m_model->setUpdating(true);
    RunInput input;
    input.rows = m_rows;
    input.rowsChanged = m_rowsChanged;
    input.users = m_users;
    input.grouped = m_grouped;
    input.filter = m_filter;
    input.shown = m_shown ? m_shown : std::make_shared<const std::vector<UserListEntry>>();
    input.shownRanks = m_shownRanks;
    m_rowsChanged = false;
    // The run goes on with the view model gone; its result is then dropped.
    startDetached(
        this,
        [this, input = std::move(input)]() -> GuardedTask {
            RunResult result = co_await QtConcurrent::run([input]() { return runOnce(input); });
            m_running = false;
            if (result.error)
                logger().e(QStringLiteral("Unable to read the contacts"), describeException(result.error));
            if (!isClosed() && !result.error) {
                m_users = result.users;
                m_grouped = result.grouped;
                m_shownRanks = result.shownRanks;
                show(result.steps, result.shown);
                emitState(this, m_state, UserListState::loaded(std::move(result.users), std::move(result.filtered)),
                          &UserListViewModel::stateChanged);
            }
            if (m_dirty && !isClosed()) {
                startRun();
                co_return;
            }
            m_model->setUpdating(false);
        },
        QStringLiteral("Unable to read the contacts"));
}

} // namespace tolvic
