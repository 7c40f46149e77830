// Attachment bubbles: the content type, what the bubble shows, the stored paths (hostile ones
// included), the extension fix-up, the list's thumbnails, a tap on the content and the expiry.
#include "ui/conversation/attachment_message_view_model.h"

#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "held_toasts.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/media/media_playback_coordinator.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <map>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using V = AttachmentMessageViewModel;
using test::localTime;

// The one conversation the fixture creates. Each message is seeded under this same id, so the two
// uses must stay equal.
const QString kConversation = QStringLiteral("c-ann");
const QString kAnn = QStringLiteral("ann");

// Records the files the system would have opened.
class OpenedFiles : public QObject {
    Q_OBJECT

public:
    // While an instance lives, QDesktopServices hands URLs of these three schemes to the open slot
    // instead of starting a program. The slot is looked up by the name "open", which is why the
    // class needs Q_OBJECT and the slot must keep its name and its single QUrl argument.
    OpenedFiles()
    {
        for (const char *scheme : {"file", "http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // URL handlers are registered for the whole process, so they are taken out again with the
    // object and later tests get the system's default handling back.
    ~OpenedFiles() override
    {
        for (const char *scheme : {"file", "http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // In the order of opening. The handlers stay registered over several cases, so a test that
    // loops has to clear the list between them.
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }
};

// A voice-note player that plays at once and records what it was told.
class RecordingPlayer final : public MediaPlayer {
public:
    // The list is shared because the player is handed over to whoever asked the factory for it,
    // while the test goes on reading the record and may outlive the player.
    explicit RecordingPlayer(std::shared_ptr<QStringList> calls)
        : m_calls(std::move(calls))
    {
    }
    // None of these coroutines awaits anything, so each has done its work by the time the call
    // returns, without a turn of the event loop.
    QCoro::Task<> open(QString address) override
    {
        m_calls->append(QStringLiteral("open ") + address);
        co_return;
    }
    QCoro::Task<> play() override
    {
        m_calls->append(QStringLiteral("play"));
        // The flag changes before the signal goes out, so a listener that asks isPlaying() from
        // its slot gets the new answer. pause() and stop() keep the same order.
        m_playing = true;
        emit playingChanged(true);
        co_return;
    }
    QCoro::Task<> pause() override
    {
        m_calls->append(QStringLiteral("pause"));
        m_playing = false;
        emit playingChanged(false);
        co_return;
    }
    // Reports playingChanged(false) even if nothing was playing, and leaves "stop" in the record,
    // which the expiry test looks for.
    QCoro::Task<> stop() override
    {
        m_calls->append(QStringLiteral("stop"));
        m_playing = false;
        emit playingChanged(false);
        co_return;
    }
    // Seeking and looping are accepted but leave no trace in the record.
    QCoro::Task<> seek(std::chrono::milliseconds) override { co_return; }
    QCoro::Task<> setLooping(bool) override { co_return; }
    bool isPlaying() const override { return m_playing; }
    // A note never runs to its end here, so playback lasts until pause() or stop() is called and a
    // test cannot mistake a natural end for a stop.
    bool isCompleted() const override { return false; }
    std::chrono::milliseconds position() const override { return {}; }
    std::chrono::milliseconds duration() const override { return {}; }

private:
    std::shared_ptr<QStringList> m_calls;
    bool m_playing = false;
};

// ASSERT_TRUE returns from this helper alone: after a timeout the failure is recorded, but the
// calling test carries on with its next line.
void waitFor(const std::function<bool()> &done)
{
    ASSERT_TRUE(test::processEventsUntil(done));
}

// Builds a row in memory without touching the database. Its path stays unset; a test that wants
// one puts it in the state beside the row.
AttachmentMessage attachmentRow(const QString &filename, const QString &mime, AttachmentMessageStatus status)
{
    AttachmentMessage row;
    row.messageId = QStringLiteral("m");
    row.filename = filename;
    row.mimeType = mime;
    row.downloadStatus = status;
    return row;
}

// A telling mime type wins over the name, whatever its case: "photo.pdf" sent as "IMAGE/png" is an
// image. An empty type or application/octet-stream leaves it to the last extension, so
// "archive.tar.mp4" is a video, and "clip.webm" is audio until "video/webm" says otherwise. What
// neither settles is a document.
TEST(AttachmentContentTypeTest, MimeTypeFirstThenTheExtension)
{
    using T = _AttachmentContentType;
    const struct {
        const char *name;
        const char *mime;
        T type;
    } cases[] = {
        {"clip.webm", "", T::audio},       {"clip.webm", "video/webm", T::video},
        {"voice.weba", "", T::audio},      {"report.PDF", "application/octet-stream", T::document},
        {"IMG_1.JPG", "", T::image},       {"pic.webp", "application/octet-stream", T::image},
        {"movie.MOV", "", T::video},       {"note.opus", "", T::audio},
        {"song", "Audio/MP4", T::audio},   {"photo.pdf", "IMAGE/png", T::image},
        {"x.desktop", "", T::document},    {"../../x", "", T::document},
        {"archive.tar.mp4", "", T::video}, {"no-extension", "", T::document},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_contentTypeForValues(QString::fromUtf8(c.name), QString::fromUtf8(c.mime)), c.type) << c.name << " / " << c.mime;
    // Either sign is enough: the mime type for "a.bin", the extension for "Report.PDF". The bare
    // name "pdf" has no extension and application/x-pdf does not count, so the last case has
    // neither.
    EXPECT_TRUE(_isPdfAttachment(QStringLiteral("a.bin"), QStringLiteral("Application/PDF")));
    EXPECT_TRUE(_isPdfAttachment(QStringLiteral("Report.PDF"), QString()));
    EXPECT_FALSE(_isPdfAttachment(QStringLiteral("pdf"), QStringLiteral("application/x-pdf")));
}

// Calls the static decision directly, with no model, database or event loop. A missing row comes
// out as unavailable and an unfinished download as the spinner, even for an unopened burn message.
// After that, someone else's unopened burn message gets the bar card, and otherwise the content
// type chooses between audio and media.
TEST(AttachmentPresentationTest, RowStatusBurnAndTypeDecideWhatTheBubbleShows)
{
    using S = AttachmentMessageStatus;
    Message plain;
    plain.id = QStringLiteral("m");
    plain.senderId = kAnn;
    // A burn duration without a burnAt is what makes a message unopened; setting burnAt on the
    // copy below is the sole difference to the opened one.
    Message unopened = plain;
    unopened.burnDuration = 30;
    Message opened = unopened;
    opened.burnAt = Timestamp::fromMillisecondsSinceEpoch(localTime(2026, 3, 1, 9, 0).toMSecsSinceEpoch());
    // The path is a mere value here: no such file is created, so the decision has to come from the
    // state and not from the disk.
    const auto state = [](std::optional<AttachmentMessage> row, bool withPath) {
        AttachmentMessageState s;
        s.attachment = std::move(row);
        if (withPath)
            s.path = QStringLiteral("/support/file");
        return s;
    };
    const AttachmentMessage image = attachmentRow(QStringLiteral("a.png"), QStringLiteral("image/png"), S::success);
    // In "my own unopened burn" the sender id is still Ann's; the mine flag alone turns the bar
    // card into the media bubble. Failed downloads keep the bubble of their type and do not fall
    // back to the spinner.
    const struct {
        const char *what;
        AttachmentMessageState state;
        Message message;
        bool mine;
        V::Presentation shown;
    } cases[] = {
        {"no row yet", state(std::nullopt, false), plain, false, V::UnavailablePresentation},
        {"not downloaded", state(attachmentRow(QStringLiteral("a.png"), QStringLiteral("image/png"), S::none), false), plain, false,
         V::SpinnerPresentation},
        {"downloading", state(attachmentRow(QStringLiteral("a.png"), QStringLiteral("image/png"), S::loading), false), plain, false,
         V::SpinnerPresentation},
        {"unopened burn still downloading", state(attachmentRow(QStringLiteral("a.png"), QStringLiteral("image/png"), S::loading), false),
         unopened, false, V::SpinnerPresentation},
        {"unopened burn from someone else", state(image, true), unopened, false, V::BarCardPresentation},
        {"my own unopened burn", state(image, true), unopened, true, V::MediaPresentation},
        {"opened burn", state(image, true), opened, false, V::MediaPresentation},
        {"image", state(image, true), plain, false, V::MediaPresentation},
        {"failed image", state(attachmentRow(QStringLiteral("a.png"), QStringLiteral("image/png"), S::failed), false), plain, false,
         V::MediaPresentation},
        {"audio", state(attachmentRow(QStringLiteral("v.m4a"), QString(), S::success), true), plain, false, V::AudioPresentation},
        {"failed audio", state(attachmentRow(QStringLiteral("v"), QStringLiteral("audio/mp4"), S::failed), false), plain, false,
         V::AudioPresentation},
        {"document", state(attachmentRow(QStringLiteral("x.desktop"), QString(), S::success), true), plain, false, V::MediaPresentation},
    };
    for (const auto &c : cases)
        EXPECT_EQ(V::presentationFor(c.state, c.message, c.mine), c.shown) << c.what;
}

TEST(AttachmentExtensionFixUpTest, AudioAndVideoFilesGetTheirExtensionOnce)
{
    QTemporaryDir dir;
    // The QFile closes as the lambda returns, so the data is written out before anything tries to
    // rename the file.
    const auto make = [&](const QString &name) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("data");
        return dir.filePath(name);
    };
    // The first call renames the file on disk and answers the new path. The second one passes the
    // old path again, as a database row that still holds the old name would.
    const QString voice = make(QStringLiteral("voice"));
    EXPECT_EQ(_fixUpExtension(voice, QStringLiteral("audio/mp4")), voice + QStringLiteral(".m4a"));
    EXPECT_FALSE(QFile::exists(voice));
    EXPECT_TRUE(QFile::exists(voice + QStringLiteral(".m4a")));
    // A later display finds the renamed file and renames nothing.
    EXPECT_EQ(_fixUpExtension(voice, QStringLiteral("audio/mp4")), voice + QStringLiteral(".m4a"));
    EXPECT_TRUE(QFile::exists(voice + QStringLiteral(".m4a")));

    // The extension follows the kind of media, not the exact format: a QuickTime clip becomes
    // "clip.mp4", not "clip.mov".
    const QString clip = make(QStringLiteral("clip"));
    EXPECT_EQ(_fixUpExtension(clip, QStringLiteral("video/quicktime")), clip + QStringLiteral(".mp4"));
    // Neither audio nor video, so both the path and the file stay as they are although the name
    // has no extension.
    const QString pdf = make(QStringLiteral("report"));
    EXPECT_EQ(_fixUpExtension(pdf, QStringLiteral("application/pdf")), pdf);
    EXPECT_TRUE(QFile::exists(pdf));
    // An audio file that already has an extension keeps it; it does not become "song.mp3.m4a".
    const QString named = make(QStringLiteral("song.mp3"));
    EXPECT_EQ(_fixUpExtension(named, QStringLiteral("audio/mpeg")), named);
    // With neither "missing" nor "missing.m4a" on disk the path comes back unchanged, so the
    // caller is not sent to a renamed file that does not exist.
    const QString missing = dir.filePath(QStringLiteral("missing"));
    EXPECT_EQ(_fixUpExtension(missing, QStringLiteral("audio/mp4")), missing);
}

// Each test gets its own world with Ann and one conversation. The usual order is addAttachment,
// then setAttachment to play the finished download, then bubble to start a model that follows the
// row; a test of live changes starts the bubble first.
class AttachmentMessageTest : public ::testing::Test {
protected:
    AttachmentMessageTest()
    {
        world.addUser(kAnn, QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kConversation, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, kAnn},
                              localTime(2026, 3, 1, 8, 0));
        // Makes this list the one that toasts raised by the view model land in, so a test can read
        // them back.
        toasts.makeActive();
    }
    // The registry outlives the test, and the resolver that one test puts there refers to that
    // test's local gates. Removing it here covers a test that ended early too; for the others
    // there is nothing to remove.
    ~AttachmentMessageTest() override { ServiceRegistry::instance().remove<AttachmentMessageViewModel::PathResolver>(); }

    // An attachment message from Ann, stored as the engine stores it before the download.
    MessageItem addAttachment(const QString &id, const QString &sender = kAnn)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = kConversation;
        seeded.senderId = sender;
        seeded.createdAt = localTime(2026, 3, 1, 9, 0);
        seeded.type = MessageType::attachment;
        seeded.attachmentLocked = false;
        world.addMessage(seeded);
        // The message is read back and mapped from the database, so the model starts from a stored
        // row and not from the values seeded above.
        const auto rows = world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), id));
        return MessageItem(Table<Message>::map(rows.front()));
    }
    // Stands in for the engine's later writes to the row. It is an UPDATE, so addAttachment must
    // have run for this id: for an unknown id it changes nothing and reports nothing. An absent
    // path or thumbnail is written as null.
    void setAttachment(const QString &id, const QString &filename, const QString &mime, AttachmentMessageStatus status,
                       const std::optional<QString> &path, const std::optional<QString> &thumbPath = std::nullopt)
    {
        world.rows(Query(
            QStringLiteral("UPDATE attachment_message SET filename = ?, mime_type = ?, download_status = ?, path = ?, thumb_path = ? "
                           "WHERE message_id = ?"),
            {filename, mime, qint64(int(status)), path ? SqlValue(*path) : SqlValue(), thumbPath ? SqlValue(*thumbPath) : SqlValue(), id}));
    }
    // A file in the support directory under its storage name; answers its full path.
    QString storeFile(const QString &storageName, const QByteArray &content)
    {
        const QString path = attachmentFilePath(test::ScreenWorld::kMe, storageName);
        // Closed on return, so the content is on disk before a caller points a row at it.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    // The format is named when saving because storage names such as "blob-1" have no extension for
    // QImage to derive it from.
    QString storePicture(const QString &storageName, QSize size)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = attachmentFilePath(test::ScreenWorld::kMe, storageName);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    // The message and the side it was sent from are set before start(), so the first result is
    // already judged with both. The caller owns the model.
    std::unique_ptr<V> bubble(const MessageItem &message, bool mine = false)
    {
        auto model = std::make_unique<V>();
        model->setMessage(message);
        model->setSentByMe(mine);
        model->start();
        return model;
    }
    // A burnt message keeps its row and gets a timed_out_at. A row that is gone altogether would
    // therefore count as not burnt.
    bool isBurnt(const QString &id)
    {
        const auto rows =
            world.rows(Query(QStringLiteral("SELECT timed_out_at FROM message WHERE id = ? AND timed_out_at IS NOT NULL"), id));
        return !rows.empty();
    }
    // Dismisses the first toast until none is left, which relies on dismiss() taking the row out
    // at once; if it only did so later, this loop would not end.
    void clearToasts()
    {
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
    }

    // Members go in reverse order, the toasts before the world, and a model local to a test body
    // goes before both.
    test::ScreenWorld world;
    test::HeldToasts toasts;
};

TEST_F(AttachmentMessageTest, FollowsTheRowFromUnavailableThroughTheSpinnerToItsFile)
{
    const MessageItem message = addAttachment(QStringLiteral("m1"));
    auto model = bubble(message);
    // Before the first result.
    EXPECT_EQ(model->presentation(), V::UnavailablePresentation);
    // The seeded row has no finished download yet, so its arrival moves the bubble from
    // unavailable to the spinner.
    waitFor([&] { return model->state().attachment.has_value(); });
    EXPECT_EQ(model->presentation(), V::SpinnerPresentation);

    // The picture is stored before the row names it: the model may resolve and decode as soon as
    // it sees the change.
    const QString stored = storePicture(QStringLiteral("blob-1"), QSize(40, 30));
    setAttachment(QStringLiteral("m1"), QStringLiteral("photo.png"), QStringLiteral("image/png"), AttachmentMessageStatus::success,
                  QStringLiteral("blob-1"));
    // The path and the decoded thumbnail are waited for together, since having the one does not
    // mean the other has arrived.
    waitFor([&] { return model->hasPath() && model->hasThumbnail(); });
    EXPECT_EQ(model->presentation(), V::MediaPresentation);
    EXPECT_EQ(model->path(), stored);
    EXPECT_EQ(model->fileUrl(), QUrl::fromLocalFile(stored));
    EXPECT_EQ(model->contentTypeValue(), int(V::ImageContent));
    // Covering the 560 × 400 box would take a factor of 14 and give 560 × 420.
    EXPECT_EQ(model->thumbnail().size(), QSize(40, 30)); // never enlarged
    EXPECT_FALSE(model->thumbnailFailed());

    // The row goes: "Attachment unavailable" again.
    world.rows(Query(QStringLiteral("DELETE FROM attachment_message WHERE message_id = ?"), QStringLiteral("m1")));
    waitFor([&] { return !model->state().attachment.has_value(); });
    EXPECT_EQ(model->presentation(), V::UnavailablePresentation);
    // The path goes with the row, although the file itself is still on disk.
    EXPECT_FALSE(model->hasPath());
}

TEST_F(AttachmentMessageTest, StoredPathsResolveOnlyInsideTheSupportDirectory)
{
    const QString inside = storeFile(QStringLiteral("blob-2"), "%PDF-1.4");
    // A bare name is looked up in the support directory and a full path must lie inside it. The
    // climbing full path begins with the test directory's own path, so comparing prefixes without
    // resolving the ".." would let it through.
    const struct {
        const char *what;
        std::optional<QString> stored;
        std::optional<QString> resolved;
    } cases[] = {
        {"storage name", QStringLiteral("blob-2"), inside},
        {"full path inside", inside, inside},
        {"full path outside", QStringLiteral("/etc/hostname"), std::nullopt},
        {"climbing name", QStringLiteral("../../etc/hostname"), std::nullopt},
        {"climbing full path", world.dir.path() + QStringLiteral("/../../etc/hostname"), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = QStringLiteral("p%1").arg(n++);
        const MessageItem message = addAttachment(id);
        setAttachment(id, QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), AttachmentMessageStatus::success, c.stored);
        auto model = bubble(message);
        // Waits for the row and not for a path, because most of these cases must end without one.
        waitFor([&] { return model->state().attachment.has_value(); });
        // Both sides are optionals: a refused path has to be absent, and an empty string would not
        // pass for it.
        EXPECT_EQ(model->state().path, c.resolved);
        // Without a usable path a settled download shows "Attachment failed" and the tap does nothing.
        EXPECT_EQ(model->presentation(), V::MediaPresentation);
        if (!c.resolved)
            EXPECT_FALSE(model->requestPreview(false));
    }
}

TEST_F(AttachmentMessageTest, TheNewestRowWinsWhenResolutionsFinishInReverse)
{
    // One gate for each stored value. The map is declared before the model, so it is still there
    // while the model can start a resolution.
    std::map<QString, std::shared_ptr<test::Gate>> gates;
    ServiceRegistry::instance().put(
        std::make_shared<AttachmentMessageViewModel::PathResolver>([&gates](QString value) -> QCoro::Task<QString> {
            // The gate enters the map before the wait, so finding it there tells the test that
            // this resolution has begun. The value is a parameter taken by copy and lives in the
            // coroutine while it is held.
            auto gate = std::make_shared<test::Gate>();
            gates[value] = gate;
            co_await gate->wait();
            co_return QStringLiteral("/resolved/") + value;
        }));
    const MessageItem message = addAttachment(QStringLiteral("m3"));
    auto model = bubble(message);
    setAttachment(QStringLiteral("m3"), QStringLiteral("a.pdf"), QStringLiteral("application/pdf"), AttachmentMessageStatus::success,
                  QStringLiteral("older"));
    // The second update waits until the first resolution is under way. Written back to back, the
    // two could reach the model as one change and nothing would overlap.
    waitFor([&] { return gates.count(QStringLiteral("older")) == 1; });
    setAttachment(QStringLiteral("m3"), QStringLiteral("a.pdf"), QStringLiteral("application/pdf"), AttachmentMessageStatus::success,
                  QStringLiteral("newer"));
    waitFor([&] { return gates.count(QStringLiteral("newer")) == 1; });
    gates[QStringLiteral("newer")]->open();
    waitFor([&] { return model->hasPath(); });
    EXPECT_EQ(model->path(), QStringLiteral("/resolved/newer"));
    // The older resolution now finishes last, and its answer must be dropped. There is no
    // condition to wait for when nothing should change, so the events are drained before looking
    // again.
    gates[QStringLiteral("older")]->open();
    test::drainEvents(10);
    EXPECT_EQ(model->path(), QStringLiteral("/resolved/newer"));
}

TEST_F(AttachmentMessageTest, PicturesAreDecodedSmallAndUnreadableOnesShowTheFallback)
{
    storePicture(QStringLiteral("big"), QSize(4000, 3000));
    storePicture(QStringLiteral("big-thumb"), QSize(400, 300));
    storeFile(QStringLiteral("broken"), "not a picture");
    storeFile(QStringLiteral("clip"), "not decoded in the list");
    // For the 4000 × 3000 picture the factors are 560 / 4000 = 0.14 and 400 / 3000 = 0.133; the
    // larger one covers the box and gives 560 × 420. The 400 × 300 thumbnail is smaller than that
    // and keeps its size. A video is shown through its thumbnail alone, so without one it gets the
    // fallback.
    const struct {
        const char *what;
        QString filename;
        QString mime;
        QString path;
        std::optional<QString> thumb;
        QSize shown; // empty: the fallback
    } cases[] = {
        // Covering a 560 × 400 box: the smaller side decides, and nothing above four boxes of pixels.
        {"big image, no thumbnail", QStringLiteral("a.png"), QStringLiteral("image/png"), QStringLiteral("big"), std::nullopt,
         QSize(560, 420)},
        {"image with thumbnail", QStringLiteral("a.png"), QStringLiteral("image/png"), QStringLiteral("big"), QStringLiteral("big-thumb"),
         QSize(400, 300)},
        {"unreadable image", QStringLiteral("a.png"), QStringLiteral("image/png"), QStringLiteral("broken"), std::nullopt, QSize(0, 0)},
        {"video without thumbnail", QStringLiteral("v.mp4"), QStringLiteral("video/mp4"), QStringLiteral("clip"), std::nullopt,
         QSize(0, 0)},
        {"video with thumbnail", QStringLiteral("v.mp4"), QStringLiteral("video/mp4"), QStringLiteral("clip"), QStringLiteral("big-thumb"),
         QSize(400, 300)},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = QStringLiteral("t%1").arg(n++);
        const MessageItem message = addAttachment(id);
        setAttachment(id, c.filename, c.mime, AttachmentMessageStatus::success, c.path, c.thumb);
        auto model = bubble(message);
        // Either outcome ends the wait, so a wrong one fails at once in the checks below and not
        // by timeout.
        waitFor([&] { return model->hasThumbnail() || model->thumbnailFailed(); });
        EXPECT_EQ(model->thumbnailFailed(), c.shown.isEmpty());
        // A picture that was not loaded has the size 0 × 0. That is why the table writes QSize(0,
        // 0): a default QSize() is -1 × -1 and would not compare equal.
        EXPECT_EQ(model->thumbnail().size(), c.shown);
    }
}

TEST_F(AttachmentMessageTest, ATapOpensThePreviewTheSystemOrNothing)
{
    // Registered before the first tap, so that no case can start a real program.
    OpenedFiles opened;
    const QString docx = storeFile(QStringLiteral("d1.docx"), "PK");
    // If this entry were ever run it would create /tmp/owned, which the end of the test looks for.
    const QString desktop = storeFile(QStringLiteral("d2.desktop"), "[Desktop Entry]\nExec=sh -c 'touch /tmp/owned'\n");
    storeFile(QStringLiteral("d3.pdf"), "%PDF-1.4");
    storePicture(QStringLiteral("d4.png"), QSize(8, 8));
    // PDFs and images open in the app's own preview, protected or not. Other files go to the
    // system, unless they are protected or of a kind that is refused, and then a toast gives the
    // reason. Stored names differ from the sender's names, so the table shows which of the two
    // ends up in the toast and in the opened copy.
    const struct {
        const char *what;
        QString filename;
        QString mime;
        QString stored;
        bool isProtected;
        bool preview;
        QString toast;
        bool launched;
    } cases[] = {
        {"protected docx", QStringLiteral("notes.docx"), QString(), QStringLiteral("d1.docx"), true, false,
         QStringLiteral("Protected files cannot be opened outside Tolvic."), false},
        {"docx", QStringLiteral("notes.docx"), QString(), QStringLiteral("d1.docx"), false, false, QString(), true},
        {"a peer's desktop entry", QStringLiteral("x.desktop"), QString(), QStringLiteral("d2.desktop"), false, false,
         QStringLiteral("Unable to open x.desktop."), false},
        {"pdf", QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), QStringLiteral("d3.pdf"), true, true, QString(), false},
        {"image", QStringLiteral("<b>pic</b>.png"), QStringLiteral("image/png"), QStringLiteral("d4.png"), false, true, QString(), false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Toasts and opened URLs are shared by all cases; left in place, those of one case would
        // count for the next.
        clearToasts();
        opened.urls.clear();
        const QString id = QStringLiteral("o%1").arg(n++);
        const MessageItem message = addAttachment(id);
        setAttachment(id, c.filename, c.mime, AttachmentMessageStatus::success, c.stored);
        auto model = bubble(message);
        waitFor([&] { return model->hasPath(); });
        EXPECT_EQ(model->requestPreview(c.isProtected), c.preview);
        // Opening may go on after requestPreview has answered, and several cases expect nothing to
        // happen, so the events are drained before toasts and URLs are counted.
        test::drainEvents(5);
        EXPECT_EQ(toasts.rowCount() > 0 ? toasts.messageAt(0) : QString(), c.toast);
        EXPECT_EQ(opened.urls.size(), c.launched ? 1 : 0);
        if (c.launched) {
            // A copy under the sender's name, never the stored file itself.
            const QString handed = opened.urls.value(0).toLocalFile();
            // One case launches, so its stored path and its content "PK" are fixed here. Another
            // launched case would need its own values in the table.
            EXPECT_NE(handed, docx);
            EXPECT_EQ(QFileInfo(handed).fileName(), c.filename);
            QFile copy(handed);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), QByteArray("PK"));
        }
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/owned")));
    Q_UNUSED(desktop);
}

TEST_F(AttachmentMessageTest, TheCountdownBurnsTheMessageAndStopsItsAudio)
{
    // Shared with the player through the factory, so the record can still be read after the
    // coordinator has let the player go.
    auto calls = std::make_shared<QStringList>();
    ServiceRegistry::instance().put(
        std::make_shared<MediaPlaybackCoordinator::PlayerFactory>([calls] { return std::make_unique<RecordingPlayer>(calls); }), true);
    // The coordinator's state is static and may carry over from an earlier test. Letting go of it
    // after the factory is in place means the next playback uses a recording player.
    MediaPlaybackCoordinator::releaseAll();
    const QString voice = storeFile(QStringLiteral("voice"), "m4a");
    const MessageItem audio = addAttachment(QStringLiteral("a1"));
    setAttachment(QStringLiteral("a1"), QStringLiteral("voice"), QStringLiteral("audio/mp4"), AttachmentMessageStatus::success,
                  QStringLiteral("voice"));
    auto model = bubble(audio);
    waitFor([&] { return model->hasPath(); });
    // Stored without an extension: renamed once for the player.
    EXPECT_EQ(model->path(), voice + QStringLiteral(".m4a"));
    EXPECT_EQ(model->presentation(), V::AudioPresentation);
    // Run to its end before the countdown expires, so there is a playing note to stop. Without the
    // ASSERT on the next line the checks after the expiry could pass with nothing ever having
    // played.
    test::runSync(MediaPlaybackCoordinator::playAudio(model->path()));
    ASSERT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());

    model->onAudioExpired();
    // The burn reaches the database later than the call, so the row is polled while events run.
    waitFor([&] { return isBurnt(QStringLiteral("a1")); });
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    EXPECT_TRUE(MediaPlaybackCoordinator::currentAudioSource().isNull());
    // Shows that the player itself was told to stop, beyond the coordinator having forgotten its
    // source.
    EXPECT_TRUE(calls->contains(QStringLiteral("stop")));

    // An image's countdown burns it too; the voice-note player is left alone.
    const MessageItem image = addAttachment(QStringLiteral("i1"));
    // The countdown fires right after start(), with no wait for a row or a file: burning needs
    // just the message.
    auto pictureModel = bubble(image);
    pictureModel->onExpired();
    waitFor([&] { return isBurnt(QStringLiteral("i1")); });
    // The factory goes first and the remaining state after it, so no later test is given a
    // recording player.
    ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
    MediaPlaybackCoordinator::releaseAll();
}

} // namespace
} // namespace tolvic

#include "attachment_message_test.moc"
