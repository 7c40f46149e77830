#pragma once

#include "backend/async/detached.h"
#include "ui/composer/attachment_intake.h"
#include "ui/conversation/conversation_messages_view_model.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tolvic {

// The conversation pane's side of the attachment intake: the "Add attachment" menu with its open
// dialog, files dropped on the pane and the photo dialog's picture all end as pending attachments
// of the pane's view model (`addAttachments`), once the pane is still shown after their checks
// and thumbnails.
class AttachmentIntakeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tolvic::ConversationMessagesViewModel *viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    // The menu's file entries: maps {option, label}, in menu order ("Giphy" is the GIF picker's).
    Q_PROPERTY(QVariantList fileOptions READ fileOptions CONSTANT)

public:
    // Asks the user for files of one menu option; none when the dialog was cancelled.
    using FileChooser = std::function<QCoro::Task<QStringList>(_AttachmentOption option)>;

    explicit AttachmentIntakeController(QObject *parent = nullptr);
    ~AttachmentIntakeController() override;

    ConversationMessagesViewModel *viewModel() const { return m_viewModel; }
    void setViewModel(ConversationMessagesViewModel *viewModel);
    static QVariantList fileOptions();

    // Where picked files come from: by default the pane's open dialog (`filesRequested`).
    void setFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }

    // A file entry of the menu (an `_AttachmentOption` index): the dialog, then the files with that
    // option forced on all of them.
    Q_INVOKABLE void chooseFiles(int option);
    // The open dialog's answer to request `request` (no files when it was cancelled).
    Q_INVOKABLE void filesChosen(int request, const QList<QUrl> &files);
    // Files dropped on the pane while it takes text.
    Q_INVOKABLE void dropFiles(const QList<QUrl> &urls);
    // The photo dialog's result: {filename, path, thumbPath, type}. Not counted or sized.
    Q_INVOKABLE void addPhoto(const QVariantMap &attachment);

    // The tray's Remove: the first pending attachment equal to `attachment` leaves the tray (its
    // thumbnail goes with it).
    Q_INVOKABLE void removeAttachment(const QVariantMap &attachment);

    // The batches still running (tests wait for them).
    int runningBatches() const { return m_running; }

signals:
    void viewModelChanged();
    // The pane shows its open dialog (several files, one filter) starting in `folder` (the
    // user's pictures, videos or documents by option) and answers with filesChosen.
    void filesRequested(int request, const QString &label, const QStringList &nameFilters, const QUrl &folder);
    // Request 0 answers every open request (the pane went away).
    void filesAnswered(int request, const QStringList &paths);
    void runningBatchesChanged();

private:
    GuardedTask pick(_AttachmentOption option);
    QCoro::Task<QStringList> askFiles(_AttachmentOption option);
    QCoro::Task<> take(QCoro::Task<IntakeResult> batch);
    bool isShown() const;

    QPointer<ConversationMessagesViewModel> m_viewModel;
    FileChooser m_fileChooser;
    int m_requests = 0;
    int m_running = 0;
};

} // namespace tolvic
