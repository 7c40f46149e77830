/*
 * Brings picked files, dropped files and finished photos to the pane's view model as pending
 * attachments. Picked and dropped files run as detached coroutines: both end in `take`, which
 * waits for AttachmentIntake and holds the results in a BatchFiles until the view model gets them.
 * A photo skips that path and is added directly. The dialog is a signal round trip, where askFiles
 * emits a numbered request and filesChosen sends the answer back under the same number. Because
 * the pane can close during a wait, isShown is asked again after it.
 */
#include "ui/composer/attachment_intake_controller.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/platform/user_folders.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/media/temporary_media.h"

#include <qcoro/qcorosignal.h>

#include <vector>

namespace tolvic {

namespace {

namespace e = conversation_messages_event;

// The maps the tray and the photo dialog speak: {filename, path, thumbPath, type}.
FileAttachment attachmentFromMap(const QVariantMap &map)
{
    FileAttachment attachment;
    attachment.filename = map.value(QStringLiteral("filename")).toString();
    attachment.path = map.value(QStringLiteral("path")).toString();
    const QString thumb = map.value(QStringLiteral("thumbPath")).toString();
    // The optional stays unset for an empty or absent entry, so "no thumbnail" has one form when
    // attachments are compared for removal.
    if (!thumb.isEmpty())
        attachment.thumbPath = thumb;
    attachment.type = fileAttachmentTypeNamed(map.value(QStringLiteral("type")).toString());
    return attachment;
}

// The attachments one batch made: their temporary files are discarded unless the tray takes them.
class BatchFiles {
public:
    explicit BatchFiles(std::vector<FileAttachment> attachments)
        : m_attachments(std::move(attachments))
    {
    }
    // Not copyable, since two copies would both discard the same files.
    BatchFiles(const BatchFiles &) = delete;
    BatchFiles &operator=(const BatchFiles &) = delete;
    ~BatchFiles()
    {
        for (const FileAttachment &attachment : m_attachments)
            discardTemporaryFilesOf(attachment);
    }
    bool empty() const { return m_attachments.empty(); }
    QList<FileAttachment> take()
    {
        QList<FileAttachment> taken(m_attachments.begin(), m_attachments.end());
        // Emptying the list hands over ownership: the destructor then finds nothing to discard.
        m_attachments.clear();
        return taken;
    }

private:
    std::vector<FileAttachment> m_attachments;
};

// Waits for a batch; its failure is logged here and leaves no attachments.
QCoro::Task<std::shared_ptr<BatchFiles>> settle(QCoro::Task<IntakeResult> batch)
{
    // Stays empty when the batch throws, so the caller sees a failed batch as one without
    // attachments and still runs its own bookkeeping.
    IntakeResult result;
    try {
        result = co_await std::move(batch);
    } catch (...) {
        logger().e(QStringLiteral("Error while processing attachments"), describeException(std::current_exception()));
    }
    auto files = std::make_shared<BatchFiles>(std::move(result.attachments));
    co_return files;
}

} // namespace

AttachmentIntakeController::AttachmentIntakeController(QObject *parent)
    : QObject(parent)
{
}

AttachmentIntakeController::~AttachmentIntakeController()
{
    // Open dialogs end without files.
    emit filesAnswered(0, {});
}

void AttachmentIntakeController::setViewModel(ConversationMessagesViewModel *viewModel)
{
    if (m_viewModel == viewModel)
        return;
    m_viewModel = viewModel;
    emit viewModelChanged();
}

QVariantList AttachmentIntakeController::fileOptions()
{
    QVariantList entries;
    for (_AttachmentOption option : {_AttachmentOption::image, _AttachmentOption::video, _AttachmentOption::document}) {
        // The number is the enum's value, which the menu hands back to chooseFiles.
        entries.append(QVariantMap{{QStringLiteral("option"), int(option)}, {QStringLiteral("label"), attachmentOptionLabel(option)}});
    }
    return entries;
}

bool AttachmentIntakeController::isShown() const
{
    // The pointer is a QPointer and turns null when the view model is destroyed; a closed one may
    // still exist, hence both tests.
    return m_viewModel && !m_viewModel->isClosed();
}

void AttachmentIntakeController::chooseFiles(int option)
{
    // The number comes from QML, so it is checked before the cast: 0 to 2 pass, while -1 or 3
    // (`giphy`) do nothing.
    if (option < int(_AttachmentOption::image) || option > int(_AttachmentOption::document) || !isShown())
        return;
    startDetached(
        this, [this, option]() { return pick(_AttachmentOption(option)); }, QStringLiteral("Error while picking attachments"));
}

GuardedTask AttachmentIntakeController::pick(_AttachmentOption option)
{
    QCoro::Task<QStringList> asking = m_fileChooser ? m_fileChooser(option) : askFiles(option);
    const QStringList paths = co_await std::move(asking);
    // The dialog may have been open for long, so the pane is checked again before its state is
    // read.
    if (!isShown() || paths.isEmpty())
        co_return;
    std::vector<IntakeFile> files;
    for (const QString &path : paths)
        files.emplace_back(path);
    // Counted after the dialog has closed, so attachments added while it was open are included.
    const int pending = int(m_viewModel->state().attachments.size());
    co_await take(AttachmentIntake::_processAttachmentFiles(std::move(files), pending, option));
}

QCoro::Task<QStringList> AttachmentIntakeController::askFiles(_AttachmentOption option)
{
    // Numbers start at 1, which leaves 0 free as the answer to every open request.
    const int request = ++m_requests;
    QStringList patterns;
    for (const QString &extension : attachmentOptionExtensions(option))
        patterns.append(QStringLiteral("*.") + extension);
    const QString label = attachmentOptionLabel(option);
    const UserFolder folder = option == _AttachmentOption::image   ? UserFolder::pictures
                              : option == _AttachmentOption::video ? UserFolder::videos
                                                                   : UserFolder::documents;
    // The filter has the form "label (*.a *.b)". The answer must come after this emit has
    // returned, because listening for filesAnswered only begins below.
    emit filesRequested(request, label, {label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')},
                        QUrl::fromLocalFile(userFolder(folder)));
    // The controller answers every open request (with none) as it goes.
    while (true) {
        auto waiting = qCoro(this, &AttachmentIntakeController::filesAnswered);
        const auto answer = co_await guard(this, waiting);
        const auto [answered, paths] = answer;
        if (answered == 0)
            break;
        // Several requests can be open at once and each waiter hears every answer. With requests 1
        // and 2 open, an answer for 2 makes the first waiter loop and listen again.
        if (answered == request) {
            QStringList chosen = paths;
            co_return chosen;
        }
    }
    co_return QStringList();
}

void AttachmentIntakeController::filesChosen(int request, const QList<QUrl> &files)
{
    // Keeps the pane from sending 0, which would end all open requests.
    if (request <= 0)
        return;
    QStringList paths;
    for (const QUrl &file : files) {
        // Other URLs are left out silently here, unlike in dropFiles.
        if (file.isLocalFile())
            paths.append(file.toLocalFile());
    }
    // Sent even with no paths, as after a cancel; otherwise askFiles would keep waiting.
    emit filesAnswered(request, paths);
}

void AttachmentIntakeController::dropFiles(const QList<QUrl> &urls)
{
    if (!isShown())
        return;
    // Only local files can become attachments; anything else counts as an unsupported file.
    std::vector<IntakeFile> files;
    // A URL that is not local keeps its place as an empty path, so the intake still sees it and
    // can report it.
    for (const QUrl &url : urls)
        files.emplace_back(url.isLocalFile() ? url.toLocalFile() : QString());
    const int pending = int(m_viewModel->state().attachments.size());
    startDetached(
        this,
        [this, files = std::move(files), pending]() -> GuardedTask {
            // The lambda is not mutable, so its captured list is const; the batch gets a copy that
            // can be moved from.
            std::vector<IntakeFile> dropped = files;
            co_await take(AttachmentIntake::_handleDroppedAttachments(std::move(dropped), pending));
        },
        QStringLiteral("Error while adding dropped files"));
}

void AttachmentIntakeController::removeAttachment(const QVariantMap &attachment)
{
    if (isShown())
        m_viewModel->add(e::removeAttachment{attachmentFromMap(attachment)});
}

void AttachmentIntakeController::addPhoto(const QVariantMap &attachment)
{
    const FileAttachment photo = attachmentFromMap(attachment);
    if (!isShown()) {
        // With no pane to take the photo, nothing else would remove its files.
        discardTemporaryFilesOf(photo);
        return;
    }
    m_viewModel->add(e::addAttachments{{photo}});
}

QCoro::Task<> AttachmentIntakeController::take(QCoro::Task<IntakeResult> batch)
{
    // The count covers the whole wait. Since settle catches a batch's failure, a failed batch also
    // reaches the decrement below.
    ++m_running;
    emit runningBatchesChanged();
    // Should the controller go meanwhile, the batch's files go with `files`.
    const std::shared_ptr<BatchFiles> files = co_await guard(this, settle(std::move(batch)));
    --m_running;
    emit runningBatchesChanged();
    // Unless the pane is still shown, its thumbnails are not needed.
    if (files->empty() || !isShown())
        co_return;
    // Ownership of the temporary files passes to the event here. On the early return above,
    // `files` still holds them and discards them as it goes.
    m_viewModel->add(e::addAttachments{files->take()});
}

} // namespace tolvic
