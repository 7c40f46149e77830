// Picked and dropped files becoming pending attachments: typing, the count and size checks, thumbnails.
#include "ui/composer/attachment_intake.h"
#include "ui/media/temporary_media.h"

#include "test_video.h"

#include "backend/crypto/blob_cipher.h"
#include "backend/face/file_video_frame_reader.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "ui/components/toast_host.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// Gives a test its own directory, an active toast host and a registered frame reader for videos.
// process() and drop() run the intake's tasks to their end and note the thumbnails these wrote, so
// that TearDown can delete them.
class AttachmentIntakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body, which could not write its files.
        ASSERT_TRUE(m_dir.isValid());
        // The intake is not handed this host: its toasts reach m_toasts because it is the active
        // one.
        m_toasts.makeActive();
        // The program registers the face layer's reader the same way.
        ServiceRegistry::instance().put<VideoFrameReader>(std::make_shared<FileVideoFrameReader>());
    }
    void TearDown() override
    {
        // The registry outlives the test, so the reader is taken out again before the next one
        // starts.
        ServiceRegistry::instance().remove<VideoFrameReader>();
        // Thumbnails are written to the system's temporary directory, not to m_dir, so m_dir's own
        // cleanup does not reach them.
        for (const QString &path : std::as_const(m_thumbnails))
            QFile::remove(path);
    }

    // Writes a file into m_dir and returns its path; the file is closed by then, so the intake
    // sees the content. The default content is not empty because a dropped file of zero bytes
    // counts as unsupported. Using a name again overwrites the earlier file.
    QString file(const QString &name, const QByteArray &content = QByteArray("content"))
    {
        const QString path = m_dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return path;
    }
    // Writes a 64 by 48 picture as PNG whatever the name's suffix, so names such as "Shot.PNG" can
    // be tried.
    QString png(const QString &name, QColor colour = Qt::red)
    {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    // Without a forced option the files are typed by their names; with one, that option sets their
    // type. Thumbnails are noted before the test checks anything, so they are removed even when a
    // check fails.
    IntakeResult process(std::vector<IntakeFile> files, int pending, std::optional<_AttachmentOption> forced = std::nullopt)
    {
        IntakeResult result = runSync(AttachmentIntake::_processAttachmentFiles(std::move(files), pending, forced));
        keepThumbnails(result);
        return result;
    }
    IntakeResult drop(std::vector<IntakeFile> files, int pending = 0)
    {
        IntakeResult result = runSync(AttachmentIntake::_handleDroppedAttachments(std::move(files), pending));
        keepThumbnails(result);
        return result;
    }
    // Remembers the thumbnails for TearDown; an attachment without one has no path to note.
    void keepThumbnails(const IntakeResult &result)
    {
        for (const FileAttachment &attachment : result.attachments) {
            if (attachment.thumbPath)
                m_thumbnails << *attachment.thumbPath;
        }
    }
    // The messages on show in row order, so comparing with a list of one also proves there is no
    // second toast.
    QStringList toastTexts() const
    {
        QStringList texts;
        for (int i = 0; i < m_toasts.rowCount(); ++i)
            texts << m_toasts.messageAt(i);
        return texts;
    }

    QTemporaryDir m_dir;
    ToastHost m_toasts;
    // Paths outside m_dir that TearDown has to delete.
    QStringList m_thumbnails;
};

TEST(AttachmentTypingTest, FilesAreTypedByTheirNamesInAnyCase)
{
    // The last suffix of the file name decides: "report.pdf.sh" has no type, nor has "/tmp/png",
    // which has no dot, nor "/tmp/dir.png/file", where the dot belongs to the directory.
    const std::vector<std::pair<QString, std::optional<_AttachmentOption>>> cases = {
        {QStringLiteral("/tmp/a.png"), _AttachmentOption::image},
        {QStringLiteral("/tmp/A.PNG"), _AttachmentOption::image},
        {QStringLiteral("photo.JpEg"), _AttachmentOption::image},
        {QStringLiteral("C:\\Users\\ann\\clip.MOV"), _AttachmentOption::video},
        {QStringLiteral("/tmp/clip.mp4"), _AttachmentOption::video},
        {QStringLiteral("report.pdf"), _AttachmentOption::document},
        {QStringLiteral("table.TSV"), _AttachmentOption::document},
        {QStringLiteral("notes.txt"), _AttachmentOption::document},
        {QStringLiteral("README"), std::nullopt},
        {QStringLiteral("anim.gif"), std::nullopt},
        {QStringLiteral("x.desktop"), std::nullopt},
        {QStringLiteral("report.pdf.sh"), std::nullopt},
        {QStringLiteral("/tmp/png"), std::nullopt},
        {QStringLiteral("/tmp/dir.png/file"), std::nullopt},
    };
    for (const auto &[path, option] : cases)
        EXPECT_EQ(_attachmentOptionForFilename(path), option) << qPrintable(path);
    EXPECT_EQ(attachmentOptionLabel(_AttachmentOption::giphy), QStringLiteral("Giphy"));
    // The list is narrower than what typing accepts: "photo.JpEg" above is an image although
    // "jpeg" is not listed.
    EXPECT_EQ(attachmentOptionExtensions(_AttachmentOption::image), (QStringList{QStringLiteral("jpg"), QStringLiteral("png")}));
    EXPECT_EQ(attachmentOptionExtensions(_AttachmentOption::document).size(), 14);
    // A giphy has a label but no file attachment type to map to, so asking for one throws.
    EXPECT_THROW(attachmentOptionType(_AttachmentOption::giphy), TextException);
}

// The limit is on pending and new files together: 5 + 3 = 8 passes, 5 + 4 = 9 does not. A batch
// over the limit is refused whole, not cut down to what would still fit.
TEST_F(AttachmentIntakeTest, NoMoreThanEightPendingAttachments)
{
    struct Case {
        int pending;
        int newFiles;
        bool added;
    };
    for (const Case c : {Case{5, 4, false}, Case{5, 3, true}, Case{0, 8, true}, Case{0, 9, false}, Case{8, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.pending << " pending, " << c.newFiles << " new");
        std::vector<IntakeFile> files;
        for (int i = 0; i < c.newFiles; ++i)
            files.push_back({file(QStringLiteral("doc%1.txt").arg(i))});
        // Toasts are not dismissed between the cases, so a later refusal meets the toast of the
        // first one.
        const int toastsBefore = m_toasts.rowCount();
        const IntakeResult result = process(files, c.pending);
        EXPECT_EQ(result.attachments.size(), c.added ? size_t(c.newFiles) : 0u);
        if (!c.added) {
            EXPECT_EQ(result.error, QStringLiteral("Cannot upload more than 8 attachments at the same time."));
            // The first refusal goes from 0 to min(0 + 1, 1) = 1 toast; the next starts at 1 and
            // stays at min(1 + 1, 1) = 1.
            EXPECT_EQ(m_toasts.rowCount(), std::min(toastsBefore + 1, 1)) << "the same toast is shown once at a time";
        }
    }
}

TEST_F(AttachmentIntakeTest, OneFileLargerThanTheUploadCarriesRefusesTheWholeBatch)
{
    const QString small = file(QStringLiteral("small.txt"));
    const QString big = file(QStringLiteral("big.pdf"));
    // The largest file whose encrypted blob fits the store, and the 100 MiB the store takes for a
    // blob (a file of that size would not fit once encrypted).
    for (qint64 size : {kMaxBlobPlaintextSize + 1, kMaxBlobSize}) {
        // The second field is the reported size, which wins over the few bytes really on disk;
        // that way the limit is tested without writing a huge file. The small file reports none.
        IntakeResult result = process({{small}, {big, size}}, 0);
        // The small file would pass by itself but goes down with the big one.
        EXPECT_TRUE(result.attachments.empty()) << size;
        EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Each file to upload must not be more than 100MB")}) << size;
    }

    // The largest file the upload carries passes; the size on disk counts when none was reported.
    IntakeResult result = process({{small}, {big, kMaxBlobPlaintextSize}}, 0);
    // Fatal, because the lines below index the second attachment.
    ASSERT_EQ(result.attachments.size(), 2u);
    EXPECT_EQ(result.attachments[1].filename, QStringLiteral("big.pdf"));
    EXPECT_EQ(result.attachments[1].type, FileAttachmentType::document);
    EXPECT_FALSE(result.attachments[1].thumbPath);
}

TEST_F(AttachmentIntakeTest, ImagesGetAJpegThumbnailWhateverTheirMenuType)
{
    const QString picture = png(QStringLiteral("Shot.PNG"));
    // The forced option makes the picture a document, yet it still gets a thumbnail: being a
    // picture decides that, not the type it is attached as.
    const IntakeResult result = process({{picture}}, 0, _AttachmentOption::document);
    ASSERT_EQ(result.attachments.size(), 1u);
    const FileAttachment &attachment = result.attachments.front();
    EXPECT_EQ(attachment.filename, QStringLiteral("Shot.PNG"));
    // The attachment points at the picked file itself, not at a copy.
    EXPECT_EQ(attachment.path, picture);
    EXPECT_EQ(attachment.type, FileAttachmentType::document);
    ASSERT_TRUE(attachment.thumbPath);
    EXPECT_TRUE(attachment.thumbPath->startsWith(QDir::tempPath() + QLatin1Char('/')));
    EXPECT_TRUE(attachment.thumbPath->endsWith(QStringLiteral(".jpg")));
    QImageReader reader(*attachment.thumbPath);
    // The format is confirmed from the data, so a PNG merely named .jpg would fail here.
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage thumbnail = reader.read();
    // A picture this small keeps its size; it is not enlarged.
    EXPECT_EQ(thumbnail.size(), QSize(64, 48));
    // JPEG is lossy, so the red is checked against a bound and not for exactly 255.
    EXPECT_GT(qRed(thumbnail.pixel(10, 10)), 200);
}

TEST_F(AttachmentIntakeTest, AVideoGetsAFrameThumbnailAndAnUnreadableOneIsAttachedWithout)
{
    const QString clip = m_dir.filePath(QStringLiteral("clip.mp4"));
    // A saturated blue in YUV.
    ASSERT_TRUE(writeSolidVideo(clip, 640, 360, 5, 41, 240, 110));
    // The suffix types it as a video, but no frame can be read from it.
    const QString broken = file(QStringLiteral("broken.mov"), QByteArray("not a video"));
    // Has to exist before the intake runs, or the logged error would be missed.
    LogCapture log;
    const IntakeResult result = process({{clip}, {broken}}, 0);
    ASSERT_EQ(result.attachments.size(), 2u);
    EXPECT_EQ(result.attachments[0].type, FileAttachmentType::video);
    ASSERT_TRUE(result.attachments[0].thumbPath);
    QImageReader reader(*result.attachments[0].thumbPath);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage thumbnail = reader.read();
    // The 640 by 360 frame is scaled to a width of 400, and 400 * 360 / 640 = 225 keeps its shape.
    EXPECT_EQ(thumbnail.size(), QSize(400, 225));
    const QRgb centre = thumbnail.pixel(200, 112);
    // Bounds and not exact values, since the colour has been through video and JPEG coding.
    EXPECT_GT(qBlue(centre), 180);
    EXPECT_LT(qRed(centre), 80);

    EXPECT_EQ(result.attachments[1].filename, QStringLiteral("broken.mov"));
    EXPECT_FALSE(result.attachments[1].thumbPath);
    // A failed thumbnail is logged and costs the file nothing but its preview.
    EXPECT_TRUE(log.contains(QStringLiteral("Error while generating thumbnail:")));
}

TEST_F(AttachmentIntakeTest, DroppedFilesThatAreNotSupportedAreSkippedWithAToast)
{
    const QString document = file(QStringLiteral("notes.txt"));
    const QString picture = png(QStringLiteral("photo.jpeg.png"));
    const QString unsupported = file(QStringLiteral("tool.desktop"));
    // This file, the folder and the link below have supported suffixes; they are refused for what
    // they are: empty, a directory, a symbolic link.
    const QString empty = file(QStringLiteral("empty.pdf"), QByteArray());
    const QString folder = m_dir.filePath(QStringLiteral("folder.pdf"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString link = m_dir.filePath(QStringLiteral("link.txt"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), link));

    struct Case {
        QStringList paths;
        QStringList added;
        QString toast;
    };
    // The toast depends on what is left: some files kept and some skipped gives one text, nothing
    // kept gives the other. A drop with nothing skipped, or with no files, stays silent.
    const std::vector<Case> cases = {
        {{document, unsupported, picture},
         {QStringLiteral("notes.txt"), QStringLiteral("photo.jpeg.png")},
         QStringLiteral("Some dropped files are not supported and were skipped.")},
        {{unsupported, empty, folder, link}, {}, QStringLiteral("Dropped files are not supported.")},
        {{document}, {QStringLiteral("notes.txt")}, QString()},
        {{}, {}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.paths.join(", ")));
        // Clears the toasts of the case before, so that the list compared below holds just this
        // case's own.
        while (m_toasts.rowCount() > 0)
            m_toasts.dismiss(m_toasts.data(m_toasts.index(0), ToastHost::IdRole).toInt());
        std::vector<IntakeFile> files;
        for (const QString &path : c.paths)
            files.push_back({path});
        const IntakeResult result = drop(files);
        QStringList added;
        for (const FileAttachment &attachment : result.attachments)
            added << attachment.filename;
        // The files that are kept stay in the order they were dropped in.
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(toastTexts(), c.toast.isEmpty() ? QStringList() : QStringList{c.toast});
    }
    // Dropped files are typed by name: the picture is an image.
    const IntakeResult pictures = drop({{picture}});
    ASSERT_EQ(pictures.attachments.size(), 1u);
    EXPECT_EQ(pictures.attachments[0].type, FileAttachmentType::image);
}

// Only the thumbnails, photos and recordings this program writes to the temporary directory go.
TEST_F(AttachmentIntakeTest, DiscardingRemovesOnlyOurOwnTemporaryFiles)
{
    const QString temp = QDir::tempPath() + QLatin1Char('/');
    const QString uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // Creates the file, since a removal can only be told from a refusal if there was something to
    // remove.
    const auto write = [](const QString &path) {
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("x");
    };
    struct Case {
        QString path;
        bool removed;
    };
    // The path through "sub/../" below can be opened only if "sub" exists.
    QDir(m_dir.path()).mkdir(QStringLiteral("sub"));
    // The link's target has an ordinary name in m_dir; the link itself is named like a thumbnail,
    // so its name alone would let it be removed.
    const QString linkTarget = file(QStringLiteral("kept.jpg"));
    const QString link = temp + QStringLiteral("1f8fad5b-d9cb-469f-a165-70867728950e.jpg");
    // Creating a link fails if the name is taken, as it would be after a run that stopped early.
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(linkTarget, link));
    // m_dir itself lies below the temporary directory, so its two rows show that a fitting name is
    // not enough: the file has to be directly in the temporary directory.
    const std::vector<Case> cases = {
        {temp + uuid + QStringLiteral(".jpg"), true},
        {temp + uuid + QStringLiteral(".m4a"), true},
        {temp + QStringLiteral("camera_1765790000123.png"), true},
        {temp + QStringLiteral("holiday.jpg"), false},          // the user's own file
        {temp + uuid + QStringLiteral(".pdf"), false},          // not a kind we write
        {m_dir.filePath(uuid + QStringLiteral(".jpg")), false}, // outside the temporary directory
        {m_dir.filePath(QStringLiteral("sub/../") + uuid + QStringLiteral(".m4a")), false},
    };
    for (const Case &c : cases) {
        write(c.path);
        EXPECT_EQ(discardTemporaryMediaFile(c.path), c.removed) << qPrintable(c.path);
        EXPECT_EQ(QFileInfo::exists(c.path), !c.removed) << qPrintable(c.path);
        // Cleans up the refused files, some of which were written to the shared temporary
        // directory.
        QFile::remove(c.path);
    }
    // A link named like our files is left alone, and so is what it points at.
    EXPECT_FALSE(discardTemporaryMediaFile(link));
    // Asks about the link itself; exists() would follow it and answer for the target.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(linkTarget));
    // Removes the link and leaves its target to m_dir.
    QFile::remove(link);
    EXPECT_FALSE(discardTemporaryMediaFile(QString()));
}

} // namespace
} // namespace tolvic::test
