#pragma once

#include "backend/async/detached.h"
#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"
#include "ui/conversation/message_item.h"

#include <QImage>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;

enum class _AttachmentContentType { image, video, audio, document };

// The kind of content by MIME type first, then by the file name's extension; documents otherwise.
_AttachmentContentType _contentTypeForValues(const QString &filename, const QString &mimeType);
inline _AttachmentContentType _contentTypeFor(const AttachmentMessage &attachment)
{
    return _contentTypeForValues(attachment.filename, attachment.mimeType);
}
// A PDF by its MIME type or its extension (any case).
bool _isPdfAttachment(const QString &filename, const QString &mimeType);

// The attachment row and its files' absolute paths (the file's with the extension fix-up).
struct AttachmentMessageState {
    std::optional<AttachmentMessage> attachment;
    std::optional<QString> path;
    std::optional<QString> thumbPath;
    bool operator==(const AttachmentMessageState &) const = default;
};

// Audio and video files are kept under an extension the players know: a file stored without
// one is renamed once to path + ".m4a" (audio MIME types) or ".mp4" (video), and found there
// afterwards. Answers the path to use; none when the rename failed.
std::optional<QString> _fixUpExtension(const QString &path, const QString &mimeType);

// The bubble of an attachment message (`AttachmentMessageBubble`): follows the message's
// attachment row while the bubble exists, resolves its stored paths (only inside the
// application-support directory), loads the list's thumbnail at display size off the UI thread,
// opens the preview or the system's application on a tap, and burns the message when its
// countdown ends.
class AttachmentMessageViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(tolvic::MessageItem message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool isSentByMe READ isSentByMe WRITE setSentByMe NOTIFY messageChanged)
    Q_PROPERTY(int presentation READ presentationValue NOTIFY stateChanged)
    Q_PROPERTY(int contentType READ contentTypeValue NOTIFY stateChanged)
    Q_PROPERTY(bool hasPath READ hasPath NOTIFY stateChanged)
    Q_PROPERTY(QString path READ path NOTIFY stateChanged)
    Q_PROPERTY(QUrl fileUrl READ fileUrl NOTIFY stateChanged)
    Q_PROPERTY(QString filename READ filename NOTIFY stateChanged)
    Q_PROPERTY(bool isPdf READ isPdf NOTIFY stateChanged)
    Q_PROPERTY(bool downloadFailed READ downloadFailed NOTIFY stateChanged)
    // The list's picture of an image or video (decoded at display size), once loaded.
    Q_PROPERTY(QImage thumbnail READ thumbnail NOTIFY thumbnailChanged)
    Q_PROPERTY(bool hasThumbnail READ hasThumbnail NOTIFY thumbnailChanged)
    // No picture can be shown: the type's fallback ("Image unavailable", "Video preview").
    Q_PROPERTY(bool thumbnailFailed READ thumbnailFailed NOTIFY thumbnailChanged)

public:
    // What the bubble shows, chosen in this order.
    enum Presentation {
        UnavailablePresentation, /**< no row (yet): "Attachment unavailable" */
        SpinnerPresentation,     /**< not downloaded yet: a bare spinner */
        BarCardPresentation,     /**< someone else's unopened burn-after-reading message */
        AudioPresentation,       /**< the audio bubble */
        MediaPresentation,       /**< image, video or document */
    };
    Q_ENUM(Presentation)
    enum ContentType { ImageContent, VideoContent, AudioContent, DocumentContent };
    Q_ENUM(ContentType)

    // Turns a stored path value into an absolute path; none when unusable (logged by the caller).
    // The one registered in the service registry when there is one (tests register theirs), the
    // signed-in user's support directory otherwise.
    using PathResolver = std::function<QCoro::Task<QString>(QString)>;

    // The size the list's pictures are decoded at, at most (twice the box, for dense screens).
    static constexpr int kThumbnailMaxWidth = 560;
    static constexpr int kThumbnailMaxHeight = 400;

    explicit AttachmentMessageViewModel(QObject *parent = nullptr);
    ~AttachmentMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    MessageItem message() const { return m_message; }
    // Taken once, before the bubble is complete.
    void setMessage(const MessageItem &message);
    bool isSentByMe() const { return m_isSentByMe; }
    void setSentByMe(bool sentByMe);
    // Starts the live query (QML does this when the bubble is complete).
    void start();

    const AttachmentMessageState &state() const { return m_state; }
    static Presentation presentationFor(const AttachmentMessageState &state, const Message &message, bool isSentByMe);
    Presentation presentation() const { return presentationFor(m_state, m_message.row, m_isSentByMe); }
    int presentationValue() const { return int(presentation()); }
    int contentTypeValue() const;
    bool hasPath() const { return m_state.path.has_value(); }
    QString path() const { return m_state.path.value_or(QString()); }
    QUrl fileUrl() const;
    QString filename() const { return m_state.attachment ? m_state.attachment->filename : QString(); }
    bool isPdf() const;
    bool downloadFailed() const;
    QImage thumbnail() const { return m_thumbnail; }
    bool hasThumbnail() const { return !m_thumbnail.isNull(); }
    bool thumbnailFailed() const { return m_thumbnailFailed; }

    // A tap on the content: a document other than a PDF opens with the system's application
    // (on a protected message: the toast "Protected files cannot be opened outside Tolvic." and
    // nothing opens); answers true when the bubble should show its preview dialog instead.
    Q_INVOKABLE bool requestPreview(bool isProtected);
    // The burn countdown reached zero: the message burns.
    Q_INVOKABLE void onExpired();
    // The audio bubble's expiry: the voice-note player stops when it holds this file, then the
    // message burns.
    Q_INVOKABLE void onAudioExpired();

signals:
    void messageChanged();
    void stateChanged();
    void thumbnailChanged();

protected:
    void onClose() override;

private:
    void _handleAttachmentUpdate(std::optional<AttachmentMessage> row);
    GuardedTask resolve(AttachmentMessage row, int generation);
    void takeState(AttachmentMessageState next);
    void loadThumbnail();

    MessageItem m_message;
    bool m_isSentByMe = false;
    bool m_started = false;
    bool m_complete = false;
    int m_generation = 0;
    int m_thumbnailRequest = 0;
    AttachmentMessageState m_state;
    QString m_thumbnailSource;
    QImage m_thumbnail;
    bool m_thumbnailFailed = false;
    PathResolver m_resolver;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_repository;
    LiveQuery m_query;
};

} // namespace tolvic
