/*
 * Keeps what the user enters in the create-group dialog and carries out the creation. Each edit
 * changes a copy of the state and passes it to emitState, so a rejected edit leaves the state
 * untouched. Pressing create goes through createGroup, which marks the state as creating, to
 * runCreation, which makes the group, uploads the picture and yields the id that pressCreate
 * announces. A failure clears the mark so that the user can try again; success leaves it set.
 */
#include "ui/groups/create_group_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/toasts.h"
#include "ui/groups/image_picker.h"

#include <QHashFunctions>
#include <QPointer>

namespace tolvic {

namespace {

// Creation outlives a dialog closed meanwhile: `onFailure` touches the view model only while it
// exists.
QCoro::Task<std::optional<QString>> runCreation(std::shared_ptr<ConversationRepository> conversations, QString title, QStringList userIds,
                                                std::optional<QByteArray> picture, std::function<void()> onFailure)
{
    QString id;
    std::exception_ptr failure;
    try {
        // Thrown inside the try block, so a missing repository is logged and shown in the same way
        // as a failed request.
        if (!conversations)
            throw TextException(QStringLiteral("Conversations are not available"));
        QCoro::Task<QString> creating = conversations->createGroupConversation(title, userIds);
        id = co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    // The toast does not need the view model, so the failure is shown even when the dialog has
    // been closed; onFailure checks for itself whether there is a state to reset.
    if (failure) {
        logger().e(QStringLiteral("Failed to create group conversation"), describeException(failure));
        showErrorToast(QStringLiteral("Failed to create group"));
        onFailure();
        co_return std::nullopt;
    }
    // The upload needs the id of the new group and so comes second. Its failure does not undo the
    // creation: the id is still returned and counts as success.
    if (picture) {
        try {
            QCoro::Task<> uploading = conversations->uploadGroupImage(id, *picture);
            co_await std::move(uploading);
        } catch (...) {
            // The group stays without a picture.
            logger().e(QStringLiteral("Failed to upload group image"), describeException(std::current_exception()));
        }
    }
    co_return id;
}

GuardedTask pressCreate(CreateGroupViewModel *self, QCoro::Task<std::optional<QString>> creating)
{
    const std::optional<QString> id = co_await std::move(creating);
    // Without an id there is nothing to announce; a failed creation has already shown its own
    // toast in runCreation.
    if (!id || self->isClosed())
        co_return;
    showSuccessToast(QStringLiteral("Group created successfully"));
    emit self->groupCreated(*id);
}

} // namespace

QString CreateGroupState::toString() const
{
    // Only the size of the picture is printed, for example "[2048 bytes]", to keep its content out
    // of the text.
    const QString picture = profilePicture ? QStringLiteral("[%1 bytes]").arg(profilePicture->size()) : QStringLiteral("null");
    return QStringLiteral("CreateGroupState(filter: %1, title: %2, profilePicture: %3, selectedUserIds: [%4], isCreating: %5)")
        .arg(filter, title, picture, selectedUserIds.join(QStringLiteral(", ")),
             isCreating ? QStringLiteral("true") : QStringLiteral("false"));
}

std::size_t qHash(const CreateGroupState &state, std::size_t seed)
{
    // has_value is hashed as well, because a missing picture and an empty one both supply an empty
    // array here although the two states compare as different.
    return qHashMulti(seed, state.filter, state.title, state.profilePicture.value_or(QByteArray()), state.profilePicture.has_value(),
                      state.selectedUserIds, state.isCreating);
}

// An absent repository is accepted at this point; it is reported when a creation is tried.
CreateGroupViewModel::CreateGroupViewModel(QObject *parent)
    : CreateGroupViewModel(ServiceRegistry::instance().tryFind<ConversationRepository>(), parent)
{
}

CreateGroupViewModel::CreateGroupViewModel(std::shared_ptr<ConversationRepository> conversations, QObject *parent)
    : ViewModel(parent)
    , m_conversations(std::move(conversations))
{
}

CreateGroupViewModel::~CreateGroupViewModel() = default;

void CreateGroupViewModel::emitState(CreateGroupState next)
{
    tolvic::emitState(this, m_state, std::move(next), &CreateGroupViewModel::stateChanged);
}

void CreateGroupViewModel::updateFilter(const QString &text)
{
    CreateGroupState next = m_state;
    next.filter = text.trimmed();
    emitState(std::move(next));
}

void CreateGroupViewModel::updateTitle(const QString &text)
{
    CreateGroupState next = m_state;
    // A name made of blanks becomes empty, which keeps canCreate false.
    next.title = text.trimmed();
    emitState(std::move(next));
}

void CreateGroupViewModel::updateProfilePicture(std::optional<QByteArray> bytes)
{
    if (isClosed())
        return;
    // The preview lives outside the state, so it has to be replaced before emitState: whoever
    // reacts to stateChanged reads profilePictureImage and would otherwise get the former image.
    m_preview = bytes ? ImagePicker::preview(*bytes) : QImage();
    CreateGroupState next = m_state;
    next.profilePicture = std::move(bytes);
    emitState(std::move(next));
}

void CreateGroupViewModel::setPicture(const QByteArray &bytes, const QImage &preview)
{
    if (isClosed())
        return;
    CreateGroupState next = m_state;
    next.profilePicture = bytes;
    m_preview = preview;
    emitState(std::move(next));
}

void CreateGroupViewModel::pictureFailed(const QString &error)
{
    logger().e(QStringLiteral("Unable to select group avatar"), error);
    if (!isClosed())
        showErrorToast(QStringLiteral("Unable to select image."));
}

void CreateGroupViewModel::updateUserIdSelection(const QString &userId, bool ticked)
{
    Q_UNUSED(ticked);
    if (isClosed())
        return;
    CreateGroupState next = m_state;
    if (next.selectedUserIds.contains(userId))
        next.selectedUserIds.removeAll(userId);
    else
        next.selectedUserIds.append(userId);
    // The limit is tested on the copy. With 25 ticked, one more makes 26, and the copy is dropped
    // with a toast; unticking one makes 24 and passes.
    if (next.selectedUserIds.size() > kMaxSelectedContacts) {
        showErrorToast(QStringLiteral("Cannot add more than 25 members to a group"));
        return;
    }
    emitState(std::move(next));
}

QCoro::Task<std::optional<QString>> CreateGroupViewModel::createGroup()
{
    // This function is not a coroutine, so the check and the isCreating mark are done before the
    // call returns, and a second call already finds the mark. A refused call gets a task that
    // yields no id.
    if (m_state.isCreating || isClosed())
        return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
    CreateGroupState creating = m_state;
    creating.isCreating = true;
    emitState(creating);
    // The creation calls this back after its own awaits, whoever awaits it: it checks the owner.
    QPointer<CreateGroupViewModel> self(this);
    // Title, contacts and picture are passed by value, so edits made while the creation runs do
    // not affect it.
    return runCreation(m_conversations, m_state.title, m_state.selectedUserIds, m_state.profilePicture, [self] {
        if (!self)
            return;
        // Starts from the current state, not from the one at the press, so that edits made in the
        // meantime survive the failure.
        CreateGroupState failed = self->m_state;
        failed.isCreating = false;
        self->emitState(std::move(failed));
    });
}

void CreateGroupViewModel::create()
{
    // createGroup itself checks only for a running creation and a closed view model; the need for
    // a name and at least one contact is enforced here.
    if (!canCreate() || isClosed())
        return;
    startDetached(
        this, [this]() { return pressCreate(this, createGroup()); }, QStringLiteral("Failed to create group conversation"));
}

} // namespace tolvic
