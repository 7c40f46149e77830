// The conversation dialogs' view models: opening a one-to-one conversation, creating a group
// within its limit, the group information with its admin actions, and adding members.
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "conversation_fakes.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/groups/create_group_view_model.h"
#include "ui/groups/group_add_members_view_model.h"
#include "ui/groups/group_info_view_model.h"
#include "ui/groups/image_picker.h"
#include "ui/groups/new_conversation_view_model.h"

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

// Drives the dialogs' view models as a user would and checks their state, signals, repository
// calls and toasts. A recording repository wraps the one found in the service registry: it notes
// each call, can hold calls at its gate and can make a named operation fail. Tests close the gate
// to act while a call is in flight, then open it and drain the events so that the answer lands.
// Writes made straight to the database stand for changes from elsewhere, which the view models
// must pick up by themselves. The world is declared first, so it is built before the other members
// and destroyed after them.
class GroupsTest : public ::testing::Test {
protected:
    GroupsTest()
    {
        // The body runs once the world member exists, so the repository is looked up after the
        // test world has been set up.
        conversations = std::make_shared<test::RecordingConversationRepository>(ServiceRegistry::instance().find<ConversationRepository>());
        toasts.makeActive();
    }

    // Flattens the toasts on screen into "title: message" in row order. The tests read last() as
    // the newest one, so they rely on new toasts being added at the end.
    QStringList toastTexts() const
    {
        QStringList out;
        for (int i = 0; i < toasts.rowCount(); ++i)
            out.append(toasts.titleAt(i) + QStringLiteral(": ") + toasts.messageAt(i));
        return out;
    }
    // ASSERT_TRUE needs a void function and returns from this one alone: after a timeout the test
    // is marked as failed but goes on with its next line.
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }
    // Runs SQL past the recording repository, so such a write never appears in its calls. The rows
    // returned are dropped.
    void execute(const QString &sql) { world.rows(Query(sql)); }

    test::ScreenWorld world;
    std::shared_ptr<test::RecordingConversationRepository> conversations;
    ToastHost toasts;
};

// ---- new conversation ----

TEST_F(GroupsTest, NewConversationOpensOneConversationPerTapAndTrimsItsSearch)
{
    NewConversationViewModel dialog(conversations);
    QSignalSpy opened(&dialog, &NewConversationViewModel::conversationOpened);
    dialog.updateSearchText(QStringLiteral("  bo  "));
    EXPECT_EQ(dialog.searchText(), QStringLiteral("bo"));

    // The closed gate keeps the first tap's call unanswered, so the next two taps meet a dialog
    // that is still loading.
    conversations->gate.close();
    dialog.openConversation(QStringLiteral("bob"));
    dialog.openConversation(QStringLiteral("bob"));
    dialog.openConversation(QStringLiteral("carol"));
    EXPECT_TRUE(dialog.isLoading());
    // The held call is already recorded, and neither the repeated tap on bob nor the tap on
    // another contact adds one.
    EXPECT_EQ(conversations->calls.size(), 1);
    conversations->gate.open();
    test::drainEvents();
    ASSERT_EQ(opened.count(), 1);
    // The id is the one for bob, the first tap: carol's tap was dropped, not queued to run
    // afterwards.
    EXPECT_EQ(opened.at(0).at(0).toString(), QStringLiteral("c-bob"));
    EXPECT_FALSE(dialog.isLoading());
    EXPECT_EQ(toasts.rowCount(), 0);
}

TEST_F(GroupsTest, NewConversationFailureToastsAndAClosedDialogSelectsNothing)
{
    {
        NewConversationViewModel dialog(conversations);
        QSignalSpy opened(&dialog, &NewConversationViewModel::conversationOpened);
        // Failures are keyed by operation name. The exception's own message differs from the toast
        // expected below, which shows that the dialog puts its own wording in place of the
        // server's.
        conversations->failures[QStringLiteral("fetchOneOnOneConversationId")] =
            std::make_exception_ptr(GraphQLException(QStringLiteral("Unable to create conversation!")));
        dialog.openConversation(QStringLiteral("bob"));
        test::drainEvents();
        EXPECT_EQ(opened.count(), 0);
        EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Unable to open chat.")});
        EXPECT_FALSE(dialog.isLoading());
    }
    for (bool fails : {false, true}) {
        NewConversationViewModel dialog(conversations);
        QSignalSpy opened(&dialog, &NewConversationViewModel::conversationOpened);
        if (!fails)
            conversations->failures.clear();
        conversations->gate.close();
        dialog.openConversation(QStringLiteral("bob"));
        dialog.close();
        // The result is compared with this count and not with zero, because the toast of the first
        // block may still be on screen.
        const int toastsBefore = toasts.rowCount();
        conversations->gate.open();
        test::drainEvents();
        EXPECT_EQ(opened.count(), 0) << fails;
        EXPECT_EQ(toasts.rowCount(), toastsBefore) << fails;
    }
}

// ---- create group ----

TEST_F(GroupsTest, TwentyFiveContactsCanBeTickedAndATwentySixthIsRefused)
{
    CreateGroupViewModel dialog(conversations);
    // u0 to u24 fill the limit exactly, with the flag left at its default, so u25 is the first
    // contact over it.
    for (int i = 0; i < 25; ++i)
        dialog.updateUserIdSelection(QStringLiteral("u%1").arg(i));
    EXPECT_EQ(dialog.selectedUserIds().size(), 25);
    EXPECT_EQ(toasts.rowCount(), 0);

    dialog.updateUserIdSelection(QStringLiteral("u25"), true);
    EXPECT_EQ(dialog.selectedUserIds().size(), 25);
    EXPECT_FALSE(dialog.selectedUserIds().contains(QStringLiteral("u25")));
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Cannot add more than 25 members to a group")});

    // The flag is not used: a tick on a ticked contact unticks it, and the 26th then fits.
    dialog.updateUserIdSelection(QStringLiteral("u3"), true);
    // Unticking u3 takes 25 down to 24, so u25 brings it back to 25, although it is passed with
    // false.
    EXPECT_EQ(dialog.selectedUserIds().size(), 24);
    dialog.updateUserIdSelection(QStringLiteral("u25"), false);
    EXPECT_EQ(dialog.selectedUserIds().size(), 25);
    // A new tick goes to the end of the selection, so the list keeps the order of ticking.
    EXPECT_EQ(dialog.selectedUserIds().last(), QStringLiteral("u25"));
    // Still the one refusal from before: unticking and a tick that fits are both silent.
    EXPECT_EQ(toasts.rowCount(), 1);
}

TEST_F(GroupsTest, CreateIsOfferedWithANameAndAContactAndCreatesOneGroupWithItsPicture)
{
    CreateGroupViewModel dialog(conversations);
    QSignalSpy created(&dialog, &CreateGroupViewModel::groupCreated);
    // The whole text is compared, so a new field in the state or another order of fields must be
    // changed here too.
    EXPECT_EQ(dialog.state().toString(),
              QStringLiteral("CreateGroupState(filter: , title: , profilePicture: null, selectedUserIds: [], isCreating: false)"));
    // Blanks trim to an empty title, so even with a contact ticked the group cannot be created
    // yet.
    dialog.updateTitle(QStringLiteral("   "));
    dialog.updateUserIdSelection(QStringLiteral("bob"));
    EXPECT_FALSE(dialog.canCreate());
    dialog.updateTitle(QStringLiteral("  Team  "));
    // The filter is trimmed as well, and changing it leaves the earlier tick on bob alone: the
    // state below still lists him before carol.
    dialog.updateFilter(QStringLiteral(" ca "));
    dialog.updateUserIdSelection(QStringLiteral("carol"));
    // An empty preview is accepted along with the bytes. The state's text gives the picture's size
    // and not its content: "jpeg" shows as [4 bytes].
    dialog.setPicture(QByteArray("jpeg"), QImage());
    EXPECT_TRUE(dialog.canCreate());
    EXPECT_EQ(
        dialog.state().toString(),
        QStringLiteral(
            "CreateGroupState(filter: ca, title: Team, profilePicture: [4 bytes], selectedUserIds: [bob, carol], isCreating: false)"));
    // A copy of the state must hash like its source, as equal values have to when used as hash
    // keys.
    CreateGroupState same = dialog.state();
    EXPECT_EQ(qHash(same), qHash(dialog.state()));

    conversations->gate.close();
    dialog.create();
    // The second press comes while the first creation is held at the gate; the list of operations
    // below shows that it made no second group.
    dialog.create();
    EXPECT_TRUE(dialog.isCreating());
    EXPECT_FALSE(dialog.canCreate());
    // The task behind the button refuses as well while a creation runs. It ends with no id
    // straight away, which is why runSync can return here with the gate still closed.
    const std::optional<QString> second = test::runSync(dialog.createGroup());
    EXPECT_EQ(second, std::nullopt);
    conversations->gate.open();
    test::drainEvents();
    // The order matters: the picture is uploaded to the new group's id, which is known once the
    // creation has answered.
    EXPECT_EQ(conversations->operations(), (QStringList{QStringLiteral("createGroupConversation"), QStringLiteral("uploadGroupImage")}));
    // The trimmed title comes first, then the contacts in the order they were ticked.
    EXPECT_EQ(conversations->calls[0].arguments, (QStringList{QStringLiteral("Team"), QStringLiteral("bob"), QStringLiteral("carol")}));
    EXPECT_EQ(conversations->calls[1].arguments, QStringList{QStringLiteral("g-new-1")});
    EXPECT_EQ(conversations->calls[1].bytes, QByteArray("jpeg"));
    ASSERT_EQ(created.count(), 1);
    EXPECT_EQ(created.at(0).at(0).toString(), QStringLiteral("g-new-1"));
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Success: Group created successfully")});
    // The dialog closes: creating stays on.
    EXPECT_TRUE(dialog.isCreating());
}

TEST_F(GroupsTest, CreationFailuresAndAClosedDialog)
{
    // Fills in the title and contact that creating requires, and a picture so that a successful
    // creation goes on to the upload.
    const auto prepared = [&](CreateGroupViewModel &dialog) {
        dialog.updateTitle(QStringLiteral("Team"));
        dialog.updateUserIdSelection(QStringLiteral("bob"));
        dialog.setPicture(QByteArray("jpeg"), QImage());
    };
    {
        // A failed picture upload still succeeds, without a picture.
        conversations->failures[QStringLiteral("uploadGroupImage")] = std::make_exception_ptr(NetworkException(QStringLiteral("down")));
        CreateGroupViewModel dialog(conversations);
        QSignalSpy created(&dialog, &CreateGroupViewModel::groupCreated);
        prepared(dialog);
        dialog.create();
        test::drainEvents();
        EXPECT_EQ(created.count(), 1);
        // A lost picture is not reported: the toast is the same as for a complete success.
        EXPECT_EQ(toastTexts().last(), QStringLiteral("Success: Group created successfully"));
    }
    {
        // A failed creation keeps the inputs and offers the button again.
        conversations->failures[QStringLiteral("createGroupConversation")] =
            std::make_exception_ptr(GraphQLException(QStringLiteral("no")));
        CreateGroupViewModel dialog(conversations);
        QSignalSpy created(&dialog, &CreateGroupViewModel::groupCreated);
        prepared(dialog);
        dialog.create();
        test::drainEvents();
        EXPECT_EQ(created.count(), 0);
        EXPECT_EQ(toastTexts().last(), QStringLiteral("Error: Failed to create group"));
        // Unlike after a success, where creating stays on, the flag must drop here, or the user
        // could not try again.
        EXPECT_FALSE(dialog.isCreating());
        EXPECT_TRUE(dialog.canCreate());
        EXPECT_EQ(dialog.title(), QStringLiteral("Team"));
    }
    for (bool fails : {false, true}) {
        // Closed while creating: the creation ends; a success shows and selects nothing, a
        // failure still shows its toast.
        conversations->failures.clear();
        if (fails)
            conversations->failures[QStringLiteral("createGroupConversation")] =
                std::make_exception_ptr(GraphQLException(QStringLiteral("no")));
        // Held by pointer so that the dialog can be destroyed while its creation still waits at
        // the gate.
        auto dialog = std::make_unique<CreateGroupViewModel>(conversations);
        QSignalSpy created(dialog.get(), &CreateGroupViewModel::groupCreated);
        prepared(*dialog);
        conversations->gate.close();
        dialog->create();
        dialog->close();
        // From here the creation runs on without its dialog, so what it does after the answer,
        // such as showing the failure toast, must not touch the view model.
        dialog.reset();
        // The same failure's toast from before would hide this one: none stays on screen.
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.index(0).data(ToastHost::IdRole).toInt());
        // Zero after the loop above, so a success must leave 0 toasts and a failure 1.
        const int before = toasts.rowCount();
        conversations->gate.open();
        test::drainEvents();
        EXPECT_EQ(created.count(), 0);
        EXPECT_EQ(toasts.rowCount(), before + (fails ? 1 : 0)) << fails;
    }
}

TEST_F(GroupsTest, APickedPictureIsReEncodedAsJpegAndABrokenFileFails)
{
    QTemporaryDir dir;
    // The longer side is 300, above the 200 allowed for the preview, so a picture passed on
    // without scaling would fail the check below.
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(Qt::blue);
    const QString png = dir.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(image.save(png));
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The name ends in .jpg but the content is plain text, so the file has to fail by its content
    // and not by its extension.
    file.write("not a picture");
    // Closing writes out the buffered bytes before the picker opens the file.
    file.close();

    ImagePicker picker;
    QSignalSpy picked(&picker, &ImagePicker::picked);
    QSignalSpy failed(&picker, &ImagePicker::failed);
    picker.pick(QUrl::fromLocalFile(png));
    // Waiting for either signal ends the wait at once if the picture is refused, and the next line
    // then reports it.
    waitFor([&] { return picked.count() + failed.count() > 0; });
    ASSERT_EQ(picked.count(), 1);
    const QByteArray bytes = picked.at(0).at(0).toByteArray();
    // FF D8 is the marker a JPEG stream starts with. The source was a PNG, so the bytes cannot
    // simply be the file's own.
    EXPECT_TRUE(bytes.startsWith("\xff\xd8")) << "JPEG";
    const QImage preview = picked.at(0).at(1).value<QImage>();
    EXPECT_LE(std::max(preview.width(), preview.height()), 200);
    EXPECT_FALSE(preview.isNull());

    picker.pick(QUrl::fromLocalFile(broken));
    waitFor([&] { return failed.count() > 0; });
    // A URL that is not a local file fails inside pick() itself: the count is read right after it,
    // with no events processed in between.
    picker.pick(QUrl(QStringLiteral("https://example.test/a.png")));
    EXPECT_EQ(failed.count(), 2);
    EXPECT_EQ(picked.count(), 1);
}

// ---- group information ----

class GroupInfoTest : public GroupsTest {
protected:
    // Builds the untitled group g1 with four members, of whom the signed-in user and carol are
    // admins, bob and ann are not. The base fixture is complete by then, so the world can be used.
    GroupInfoTest()
    {
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
        world.addUser(QStringLiteral("carol"), QStringLiteral("Carol"), QStringLiteral("Cole"));
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Ames"));
        world.addConversation(QStringLiteral("g1"), ConversationType::group, std::nullopt,
                              {test::ScreenWorld::kMe, QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("ann")},
                              test::localTime(2026, 3, 1, 8, 0));
        setStatus(test::ScreenWorld::kMe, ConversationMemberStatus::admin);
        setStatus(QStringLiteral("carol"), ConversationMemberStatus::admin);
    }
    // Changes a member of g1 directly in the database, as if another device had done it. An open
    // view model shows the change once its queries have run again, so tests have to wait after
    // calling this.
    void setStatus(const QString &user, ConversationMemberStatus status)
    {
        execute(QStringLiteral("UPDATE conversation_member SET status = %1 WHERE conversation_id = 'g1' AND user_id = '%2'")
                    .arg(int(status))
                    .arg(user));
    }
    // Loading starts when the conversation id is set and is not finished on return: callers wait
    // for loaded() before they check anything. Another user id shows the same group through that
    // user's eyes.
    std::unique_ptr<GroupInfoViewModel> open(const QString &me = test::ScreenWorld::kMe)
    {
        auto info = std::make_unique<GroupInfoViewModel>(conversations, me);
        info->setConversationId(QStringLiteral("g1"));
        return info;
    }
    // Reads the state's members and not the list model, so it gives the order the view model
    // decided on.
    static std::vector<QString> memberNames(const GroupInfoViewModel &info)
    {
        std::vector<QString> names;
        for (const GroupMemberEntry &entry : info.state().members)
            names.push_back(entry.user.firstName);
        return names;
    }
    // The group, its members and the list model's rows become ready separately, so all three are
    // checked. It stays false for a group without members, which is why the missing group's test
    // waits on a condition of its own.
    static bool loaded(const GroupInfoViewModel &info)
    {
        return !info.isLoading() && info.memberCount() > 0 && !info.members()->isUpdating();
    }
};

TEST_F(GroupInfoTest, ShowsTheGroupAndItsMembersAdminsFirstLive)
{
    auto info = open();
    // Attached before the first rows arrive, so it checks the model through the first load and the
    // live changes below, and aborts on an inconsistent one.
    QAbstractItemModelTester tester(info->members(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(info->isLoading());
    waitFor([&] { return loaded(*info); });
    EXPECT_EQ(info->title(), QStringLiteral("Group"));
    EXPECT_EQ(info->state().logoId, std::nullopt);
    // The admins Carol and Mia come first, then Ann and Bob, with each part in name order.
    EXPECT_EQ(memberNames(*info),
              (std::vector<QString>{QStringLiteral("Carol"), QStringLiteral("Mia"), QStringLiteral("Ann"), QStringLiteral("Bob")}));
    EXPECT_TRUE(info->isAdmin());
    EXPECT_TRUE(info->isCurrentUser(test::ScreenWorld::kMe));
    EXPECT_FALSE(info->isCurrentUser(QStringLiteral("bob")));
    // Row 1 is Mia, the signed-in user, and row 0 is Carol, the other admin.
    EXPECT_EQ(info->members()->index(1).data(GroupMemberListModel::IsMeRole).toBool(), true);
    EXPECT_EQ(info->members()->index(0).data(GroupMemberListModel::IsAdminRole).toBool(), true);

    // Renamed, a new admin, a member gone: all shown without reloading.
    execute(QStringLiteral("UPDATE conversation SET title = 'Team', logo = 'blob-1' WHERE id = 'g1'"));
    setStatus(QStringLiteral("bob"), ConversationMemberStatus::admin);
    setStatus(QStringLiteral("ann"), ConversationMemberStatus::removedByAdmin);
    // The title and the members may arrive in separate updates, so both are awaited. Bob's
    // promotion was written before ann's removal, so a list of three already includes it.
    waitFor([&] { return info->title() == QStringLiteral("Team") && info->memberCount() == 3 && !info->members()->isUpdating(); });
    EXPECT_EQ(info->logoIdText(), QStringLiteral("blob-1"));
    // Bob moves up among the admins and Ann is gone: a member with a removed status is not listed,
    // though her row still exists.
    EXPECT_EQ(memberNames(*info), (std::vector<QString>{QStringLiteral("Bob"), QStringLiteral("Carol"), QStringLiteral("Mia")}));

    // Nobody signed in as a member here: no admin rights.
    auto outsider = open(QStringLiteral("someone-else"));
    waitFor([&] { return loaded(*outsider); });
    EXPECT_FALSE(outsider->isAdmin());
    auto plain = open(QStringLiteral("bob"));
    // Bob was made an admin above. Taking it back around the time his view loads means the wait
    // has to see the right withdrawn, not just the list loaded.
    setStatus(QStringLiteral("bob"), ConversationMemberStatus::chatMember);
    waitFor([&] { return loaded(*plain) && !plain->isAdmin(); });
    // An empty user id must not match any member, yet the group still loads.
    auto anonymous = open(QString());
    waitFor([&] { return loaded(*anonymous); });
    EXPECT_FALSE(anonymous->isAdmin());
}

// The two queries answer in either order: the member list's answer (empty here) must not take
// the missing group's message away, neither the first answer nor a later one.
TEST_F(GroupInfoTest, AMissingGroupSaysSo)
{
    auto info = std::make_unique<GroupInfoViewModel>(conversations, test::ScreenWorld::kMe);
    // Connected before the id is set, so the first settled member list cannot be missed.
    QSignalSpy memberRuns(info->members(), &KeyedListModel::settled);
    info->setConversationId(QStringLiteral("nowhere"));
    // Describes the three awaited conditions, so that a timeout tells which of them did not come
    // about.
    const auto seen = [&] {
        return QStringLiteral("loading %1, error \"%2\", member lists settled %3")
            .arg(info->isLoading() ? QStringLiteral("yes") : QStringLiteral("no"), info->errorText())
            .arg(memberRuns.count());
    };
    // Asserted here and not through waitFor, so that a timeout ends this test and prints what was
    // seen.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return !info->isLoading() && info->errorText() == QStringLiteral("Group not found.") && !memberRuns.isEmpty();
    })) << qPrintable(seen());
    EXPECT_EQ(info->memberCount(), 0);

    // A change of the users delivers the (still empty) member list again, after the group's answer.
    world.addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dunn"));
    // The first settled list came with the load, so a count of two means the member query has
    // answered again since.
    ASSERT_TRUE(test::processEventsUntil([&] { return memberRuns.count() >= 2; })) << qPrintable(seen());
    EXPECT_EQ(info->errorText(), QStringLiteral("Group not found.")) << qPrintable(seen());
    EXPECT_EQ(info->memberCount(), 0);
}

TEST_F(GroupInfoTest, DetailsAreCheckedThenSavedWithOnlyTheCallsTheyNeed)
{
    auto info = open();
    waitFor([&] { return loaded(*info); });

    // Blank name; same name ("Group" for an untitled group) and no picture: no call.
    EXPECT_FALSE(test::runSync(info->updateGroupDetails(QStringLiteral("  "), std::nullopt)));
    EXPECT_EQ(info->errorText(), QStringLiteral("Group name cannot be empty."));
    // The name trims to the title already shown, so there is nothing to save, and that counts as
    // success.
    EXPECT_TRUE(test::runSync(info->updateGroupDetails(QStringLiteral(" Group "), std::nullopt)));
    EXPECT_TRUE(conversations->calls.isEmpty());

    // With the name unchanged, the picture alone is sent.
    EXPECT_TRUE(test::runSync(info->updateGroupDetails(QStringLiteral("Group"), QByteArray("jpeg"))));
    EXPECT_EQ(conversations->operations(), QStringList{QStringLiteral("updateGroupImage")});
    EXPECT_TRUE(test::runSync(info->updateGroupDetails(QStringLiteral(" Team "), QByteArray("jpeg"))));
    // The list runs from the start of the test: the first entry is the earlier picture, the other
    // two are this save, name before picture.
    EXPECT_EQ(conversations->operations(),
              (QStringList{QStringLiteral("updateGroupImage"), QStringLiteral("updateGroupName"), QStringLiteral("updateGroupImage")}));
    EXPECT_EQ(conversations->calls[1].arguments, (QStringList{QStringLiteral("g1"), QStringLiteral("Team")}));
    EXPECT_FALSE(info->isWorking());
    // The error from the blank name is gone: a later successful save clears it.
    EXPECT_EQ(info->state().error, std::nullopt);

    // The name was stored, the picture failed: the error says so and the name stays.
    conversations->failures[QStringLiteral("updateGroupImage")] = std::make_exception_ptr(NetworkException(QStringLiteral("down")));
    EXPECT_FALSE(test::runSync(info->updateGroupDetails(QStringLiteral("Crew"), QByteArray("jpeg"))));
    EXPECT_EQ(info->errorText(), QStringLiteral("Unable to update group details."));
    // mid(3) skips the three calls made so far. No call follows the failed picture, so the new
    // name is not taken back.
    EXPECT_EQ(conversations->operations().mid(3), (QStringList{QStringLiteral("updateGroupName"), QStringLiteral("updateGroupImage")}));

    // No longer an admin: refused before any call.
    setStatus(test::ScreenWorld::kMe, ConversationMemberStatus::chatMember);
    // The admin right follows the database through a live query, so the refusal can be checked
    // once the view model has seen the change.
    waitFor([&] { return !info->isAdmin(); });
    const int calls = conversations->calls.size();
    EXPECT_FALSE(test::runSync(info->updateGroupDetails(QStringLiteral("Other"), std::nullopt)));
    EXPECT_EQ(info->errorText(), QStringLiteral("Only admins can update group details."));
    EXPECT_EQ(conversations->calls.size(), calls);
}

TEST_F(GroupInfoTest, AdminActionsRunOneAtATimeAndToastOnlyWhileOpen)
{
    auto info = open();
    waitFor([&] { return loaded(*info); });

    // An empty choice is refused with false before it reaches the repository.
    EXPECT_FALSE(test::runSync(info->addMembers({})));
    EXPECT_TRUE(conversations->calls.isEmpty());

    // While one action runs, the others do nothing.
    conversations->gate.close();
    // The flag says whether the member is an admin now: false asks for makeGroupAdmin, true, as in
    // the table below, for removeGroupAdmin.
    info->toggleAdminPressed(QStringLiteral("bob"), false);
    EXPECT_TRUE(info->isWorking());
    info->removeConfirmed(QStringLiteral("carol"));
    info->addChosenMembers({QStringLiteral("dan")});
    info->saveDetails(QStringLiteral("Other"), QVariant(), false);
    // The task behind the button refuses at once instead of waiting for its turn, so runSync
    // returns although the gate is closed.
    EXPECT_FALSE(test::runSync(info->removeMember(QStringLiteral("carol"))));
    EXPECT_EQ(conversations->operations(), QStringList{QStringLiteral("makeGroupAdmin")});
    conversations->gate.open();
    test::drainEvents();
    EXPECT_FALSE(info->isWorking());
    // The ignored actions leave no toast, neither an error nor a late success.
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Success: Admin added.")});

    // One row per action: the operation it must call, the press that starts it, and its toast for
    // each outcome. Each press is run twice below, first to succeed and then to fail.
    const struct {
        const char *operation;
        std::function<void()> press;
        const char *success;
        const char *failure;
    } actions[] = {
        {"removeGroupAdmin", [&] { info->toggleAdminPressed(QStringLiteral("carol"), true); }, "Success: Admin removed.",
         "Error: Unable to update admin status."},
        {"removeGroupParticipants", [&] { info->removeConfirmed(QStringLiteral("bob")); }, "Success: Member removed.",
         "Error: Unable to remove member."},
        {"addGroupParticipants",
         [&] {
             info->addChosenMembers({QStringLiteral("dan"), QStringLiteral("eve")});
         },
         "Success: Members added to group.", "Error: Unable to add members."},
        {"updateGroupName", [&] { info->saveDetails(QStringLiteral("Team"), QVariant(), false); }, "Success: Group updated.",
         "Error: Unable to update group details."},
    };
    for (const auto &action : actions) {
        conversations->failures.clear();
        action.press();
        test::drainEvents();
        EXPECT_EQ(conversations->operations().last(), QString::fromLatin1(action.operation));
        EXPECT_EQ(toastTexts().last(), QString::fromLatin1(action.success)) << action.operation;
        // The same press must now reach the repository again and fail. For updateGroupName this
        // needs the shown title still to differ from "Team", since an unchanged name makes no
        // call.
        conversations->failures[QString::fromLatin1(action.operation)] = std::make_exception_ptr(NetworkException(QStringLiteral("down")));
        action.press();
        test::drainEvents();
        EXPECT_EQ(toastTexts().last(), QString::fromLatin1(action.failure)) << action.operation;
        // The error kept in the state is the toast's message without its title, so both must be
        // worded alike.
        EXPECT_EQ(QStringLiteral("Error: ") + info->errorText(), QString::fromLatin1(action.failure)) << action.operation;
        EXPECT_FALSE(info->isWorking());
    }
    // Failed calls are recorded too: 0 is makeGroupAdmin, 1 and 2 are the two presses of
    // removeGroupAdmin, so 3 is the first removal of bob.
    EXPECT_EQ(conversations->calls[3].arguments, (QStringList{QStringLiteral("g1"), QStringLiteral("bob")}));

    // Closed while an action runs: it ends, but no toast is shown.
    conversations->failures.clear();
    conversations->gate.close();
    info->removeConfirmed(QStringLiteral("ann"));
    info->close();
    // Toasts from the actions above may still be showing, so the check is that none is added.
    const int before = toasts.rowCount();
    conversations->gate.open();
    test::drainEvents();
    EXPECT_EQ(toasts.rowCount(), before);
}

// ---- adding members ----

TEST_F(GroupsTest, AddMembersListsContactsNotInTheGroupAndKeepsTheLimit)
{
    world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    // The last name is in lower case so that the search for "COLE" has to ignore case to find it.
    world.addUser(QStringLiteral("carol"), QStringLiteral("Carol"), QStringLiteral("cole"));
    world.addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dale"));
    GroupAddMembersViewModel dialog;
    QAbstractItemModelTester tester(dialog.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The signed-in user and bob plus 18 made-up ids give 20 members, which leaves room for 5
    // ticks.
    QStringList existing{test::ScreenWorld::kMe, QStringLiteral("bob")};
    for (int i = 0; i < 18; ++i)
        existing.append(QStringLiteral("member%1").arg(i));
    dialog.setExistingMemberIds(existing); // 20 members
    EXPECT_TRUE(dialog.isLoading());
    waitFor([&] { return !dialog.isLoading() && !dialog.model()->isUpdating(); });
    const auto ids = [](const std::vector<User> &users) {
        QStringList out;
        for (const User &u : users)
            out.append(u.id);
        return out;
    };
    EXPECT_EQ(ids(dialog.state().availableUsers), (QStringList{QStringLiteral("carol"), QStringLiteral("dan")}));

    // A member is never listed, even when the search matches them.
    dialog.updateFilter(QStringLiteral("BO"));
    // Bob is the one "BO" would find, and he is a member. The state is filtered at once; the
    // model's rows follow later, hence the wait after the next search.
    EXPECT_TRUE(dialog.isEmpty());
    dialog.updateFilter(QStringLiteral("COLE"));
    waitFor([&] { return !dialog.model()->isUpdating(); });
    EXPECT_EQ(ids(dialog.state().filteredUsers), QStringList{QStringLiteral("carol")});
    EXPECT_EQ(dialog.model()->rowCount(), 1);

    // Ticks survive a search that hides them; 20 members + 5 ticks fit, a 6th does not.
    dialog.updateUserSelection(QStringLiteral("carol"), true);
    // Here the flag is obeyed, unlike in the create dialog: a second tick with true leaves carol
    // ticked instead of unticking her.
    dialog.updateUserSelection(QStringLiteral("carol"), true);
    dialog.updateFilter(QString());
    // x1 to x3 are no listed contacts: a tick is counted by its id alone. With carol and dan that
    // makes 5, and 20 + 5 = 25 is just within the limit.
    for (const QString &id : {QStringLiteral("dan"), QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3")})
        dialog.updateUserSelection(id, true);
    EXPECT_EQ(dialog.selectedUserIds().size(), 5);
    EXPECT_EQ(toasts.rowCount(), 0);
    // 20 members and 6 ticks would make 26, so the tick is dropped and the five before it stay.
    dialog.updateUserSelection(QStringLiteral("x4"), true);
    EXPECT_EQ(dialog.selectedUserIds().size(), 5);
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Cannot add more than 25 members to a group")});
    dialog.updateUserSelection(QStringLiteral("carol"), false);
    // Carol was ticked first; taking her out leaves the others in their order.
    EXPECT_EQ(dialog.selectedUserIds(),
              (QStringList{QStringLiteral("dan"), QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3")}));

    // A contact added meanwhile shows up; the ticks stay.
    world.addUser(QStringLiteral("eve"), QStringLiteral("Eve"), QStringLiteral("Eden"));
    // Carol and dan plus eve make three. The wait covers the model too, as its rows are counted
    // next.
    waitFor([&] { return dialog.state().availableUsers.size() == 3 && !dialog.model()->isUpdating(); });
    EXPECT_EQ(dialog.model()->rowCount(), 3);
    EXPECT_EQ(dialog.selectedUserIds().size(), 4);
}

TEST_F(GroupsTest, AFullGroupCanTickNobody)
{
    world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    GroupAddMembersViewModel dialog;
    QStringList existing;
    // The members alone reach the limit, so the room left for ticks is 25 - 25 = 0.
    for (int i = 0; i < 25; ++i)
        existing.append(QStringLiteral("member%1").arg(i));
    dialog.setExistingMemberIds(existing);
    waitFor([&] { return !dialog.isLoading(); });
    // Bob is a contact and not a member, so the limit is what refuses him: 25 + 1 = 26.
    dialog.updateUserSelection(QStringLiteral("bob"), true);
    EXPECT_TRUE(dialog.selectedUserIds().isEmpty());
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Error: Cannot add more than 25 members to a group")});
}

} // namespace
} // namespace tolvic
