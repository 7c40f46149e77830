/*
 * Follows the stored system row of one chat message and publishes a readable notice for it. Each
 * delivery of the live query goes to onRow, which gives it a version number and starts a
 * coroutine. That coroutine looks up the sender's and the subject's names, lets textFor choose the
 * sentence and passes it to takeText, which publishes it only while its version is still the
 * latest. The message has to be set before start succeeds, because later changes are ignored.
 */
#include "ui/conversation/system_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "backend/utils/string_ext.h"
#include "ui/components/screen_context.h"

namespace tolvic {

namespace {

// A missing repository and a missing user row both give no name, while a stored user with a blank
// name gives an empty string; textFor relies on that difference for adminAddedUser. The arguments
// are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<std::optional<QString>> nameOf(std::shared_ptr<UserRepository> users, QString userId)
{
    if (!users)
        co_return std::nullopt;
    QCoro::Task<std::optional<User>> reading = users->getUser(userId).getSingleOrNull();
    const std::optional<User> user = co_await std::move(reading);
    if (!user)
        co_return std::nullopt;
    const QString name = fullName(*user).trimmed();
    co_return name;
}

QCoro::Task<std::optional<QString>> readText(std::shared_ptr<UserRepository> users, QString senderId, SystemMessage row, QString me)
{
    // The lookups run one after the other: the subject's begins only once the sender's has
    // finished.
    QCoro::Task<std::optional<QString>> readingSender = nameOf(users, senderId);
    const std::optional<QString> sender = co_await std::move(readingSender);
    QCoro::Task<std::optional<QString>> readingSubject = nameOf(users, row.subjectUserId);
    const std::optional<QString> subject = co_await std::move(readingSubject);
    // With nobody signed in `me` is empty, and the isEmpty test keeps an empty subject id from
    // counting as the signed-in user.
    std::optional<QString> text = SystemMessageViewModel::textFor(row.type, sender, subject, !me.isEmpty() && row.subjectUserId == me);
    co_return text;
}

} // namespace

SystemMessageViewModel::SystemMessageViewModel(QObject *parent)
    : ViewModel(parent)
    , m_me(signedInUserId())
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_users = registry.tryFind<UserRepository>();
}

SystemMessageViewModel::~SystemMessageViewModel() = default;

void SystemMessageViewModel::onClose()
{
    // Ends the row deliveries; a name lookup already under way is held back by the isClosed check
    // in takeText.
    m_query.cancel();
}

void SystemMessageViewModel::setMessage(const MessageItem &message)
{
    // After start the query is bound to the first message's row id, so a new message would be
    // shown without being followed.
    if (m_started || message == m_message)
        return;
    m_message = message;
    emit messageChanged();
}

void SystemMessageViewModel::start()
{
    // A refused call leaves m_started false, so the message can still be set and start called
    // again. Once a query is running, further calls do nothing.
    if (m_started || isClosed() || !m_reads || !m_message.valid)
        return;
    m_started = true;
    m_query = m_reads->systemOf(m_message.row.id)
                  .watchSingleOrNull([this](std::optional<SystemMessage> row) { onRow(std::move(row)); },
                                     [](std::exception_ptr error) {
                                         logger().e(QStringLiteral("Error while loading system message"), describeException(error));
                                     });
}

void SystemMessageViewModel::onRow(std::optional<SystemMessage> row)
{
    if (isClosed())
        return;
    // Raised for a missing row too, so that a lookup begun for an earlier row becomes outdated.
    // For example, row A gets version 1 and waits for names, row B gets version 2 and finishes
    // first; A's later takeText(1, …) is dropped because 1 is not 2.
    const int version = ++m_version;
    if (!row) {
        takeText(version, std::nullopt);
        return;
    }
    // A failure is logged as "Error while loading system message" and leaves the text as it is.
    startDetached(
        this,
        [this, version, users = m_users, senderId = m_message.row.senderId, row = *row, me = m_me]() -> GuardedTask {
            const std::optional<QString> text = co_await readText(users, senderId, row, me);
            takeText(version, text);
        },
        QStringLiteral("Error while loading system message"));
}

void SystemMessageViewModel::takeText(int version, std::optional<QString> text)
{
    // The close state is tested again because the view model may have closed during the name
    // lookups. An unchanged text emits no signal.
    if (isClosed() || version != m_version || text == m_text)
        return;
    m_text = std::move(text);
    emit textChanged();
}

QString SystemMessageViewModel::textFor(SystemMessageType type, const std::optional<QString> &sender, const std::optional<QString> &subject,
                                        bool subjectIsMe)
{
    // A user without a stored row (or a blank name) is "Someone".
    const auto named = [](const std::optional<QString> &name) { return name && !name->isEmpty() ? *name : QStringLiteral("Someone"); };
    const QString s = named(sender);
    const QString u = named(subject);
    switch (type) {
    case SystemMessageType::unknown:
        return QStringLiteral("Unknown error");
    case SystemMessageType::adminAddedUser:
        if (subjectIsMe)
            return s + QStringLiteral(" added you");
        // Tests `sender` itself, not the substituted name: without a sender row the notice reads
        // "Ann was added to the group by Admin", while a sender with a blank name gives "by
        // Someone".
        return u + QStringLiteral(" was added to the group by ") + (sender ? s : QStringLiteral("Admin"));
    case SystemMessageType::adminKickedUser:
        return subjectIsMe ? QStringLiteral("You have been removed from the group") : u + QStringLiteral(" was removed from the group");
    case SystemMessageType::userExitedGroup:
        return subjectIsMe ? QStringLiteral("You left the group") : u + QStringLiteral(" has left the group");
    case SystemMessageType::userBecameAdmin:
        return subjectIsMe ? QStringLiteral("You are now a group admin") : u + QStringLiteral(" is now a group admin");
    case SystemMessageType::chatCleanedByAdmin:
        return QStringLiteral("Admin has cleared messages from this group chat");
    case SystemMessageType::privateChatCreated:
        return QStringLiteral("Private chat created");
    case SystemMessageType::userChangedDevice:
        return subjectIsMe ? QStringLiteral("You have changed device or reinstalled Tolvic. Previous messages deleted for privacy reasons.")
                           : u + QStringLiteral(" has reset Tolvic app, previous messages have been deleted for privacy reasons.");
    case SystemMessageType::userDeletedAccount:
        return u + QStringLiteral(" has deleted their account");
    case SystemMessageType::userScreenshotted:
        return u + QStringLiteral(" has screenshotted the conversation");
    case SystemMessageType::decryptionError:
        return QStringLiteral("Message from ") + s + QStringLiteral(" failed to decrypt");
    case SystemMessageType::userScreenRecorded:
        return u + QStringLiteral(" has screen recorded the conversation");
    }
    // Reached only by a value outside the listed enumerators; leaving out a default case lets the
    // compiler warn when a new type has no sentence.
    return QStringLiteral("Unknown error");
}

} // namespace tolvic
