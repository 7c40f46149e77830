// The tray's tiles (sizes and thumbnails), the PDF page memory and opening files externally.
#include "ui/media/attachment_preview.h"

#include "ui/components/toast_host.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvic::test {
namespace {

// Records the files the system would have opened.
class OpenedFiles : public QObject {
    Q_OBJECT

public:
    // The handler is found by its name at run time, so open() has to stay a slot of that name
    // taking a URL, and the class needs its moc output, included at the end.
    OpenedFiles() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // URL handlers are set for the whole process; without this, later tests would still be routed
    // here.
    ~OpenedFiles() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> urls;

public slots:
    // Only notes the URL, so no viewer starts during the tests.
    void open(const QUrl &url) { urls << url; }
};

// The memory is static and shared by the whole process, so the test clears it at both ends.
TEST(PdfAttachmentPageMemoryTest, RemembersTheLastPageOfTheHundredNewestMessages)
{
    PdfAttachmentPageMemory::clear();
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m1")), 1);
    PdfAttachmentPageMemory::rememberPage(5, QStringLiteral("m1"));
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m1")), 5);
    // Pages count from 1; a page below that is ignored and the 5 remembered before stays.
    for (int page : {0, -3})
        PdfAttachmentPageMemory::rememberPage(page, QStringLiteral("m1"));
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m1")), 5);

    // Reading m1 again makes it the newest: 99 others keep it, the 100th other pushes out m0.
    PdfAttachmentPageMemory::rememberPage(7, QStringLiteral("m0"));
    PdfAttachmentPageMemory::rememberPage(6, QStringLiteral("m1"));
    // With m0, m1 and 99 others there are 101 entries, one too many. Remembering m1 again put it
    // behind m0, so m0 is the oldest and goes.
    for (int i = 0; i < 99; ++i)
        PdfAttachmentPageMemory::rememberPage(2, QStringLiteral("other%1").arg(i));
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m0")), 1);
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m1")), 6);
    // Now m1 is the oldest of 101 and goes. Asking for its page just above did not renew it;
    // otherwise one of the others would have gone instead.
    PdfAttachmentPageMemory::rememberPage(2, QStringLiteral("last"));
    EXPECT_EQ(PdfAttachmentPageMemory::initialPageFor(QStringLiteral("m1")), 1);
    PdfAttachmentPageMemory::clear();
}

TEST(AttachmentTileTest, TileWidthsFollowTheThumbnailAspect)
{
    // The width is the aspect times a height of 72, at most 400: 16/9 gives 128, 0.5 gives 36, and
    // 10 would give 720 but is cut to 400. A missing, zero, negative or non-finite aspect falls
    // back to a square of 72.
    const std::vector<std::pair<std::optional<double>, double>> cases = {
        {1.0, 72},
        {16.0 / 9.0, 128},
        {10.0, 400},
        {0.5, 36},
        {std::nullopt, 72},
        {0.0, 72},
        {-2.0, 72},
        {std::numeric_limits<double>::quiet_NaN(), 72},
        {std::numeric_limits<double>::infinity(), 72},
    };
    for (const auto &[aspect, width] : cases)
        EXPECT_DOUBLE_EQ(attachmentTileWidth(aspect), width) << (aspect ? *aspect : -1);
}

// Writes real pictures and PDFs to a directory of its own and runs the tile loader on them to its
// end.
class AttachmentTileDataTest : public ::testing::Test {
protected:
    // The suffix of the name picks the file format.
    QString picture(const QString &name, QSize size)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::green);
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // Writes an A4 document with a black square at the top left of each page, which later tells a
    // rendered page from blank paper.
    QString pdf(const QString &name, int pages)
    {
        const QString path = m_dir.filePath(name);
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        for (int page = 0; page < pages; ++page) {
            // The writer starts with a page already open, so new ones are added only between
            // pages.
            if (page > 0)
                writer.newPage();
            painter.fillRect(QRect(0, 0, 2000, 2000), Qt::black);
        }
        // Completes the PDF on disk before its path is handed out.
        painter.end();
        return path;
    }
    // An empty result means the tile has no thumbnail to show.
    std::optional<_AttachmentTileData> load(FileAttachment attachment) { return runSync(_loadTileData(std::move(attachment))); }

    QTemporaryDir m_dir;
};

TEST_F(AttachmentTileDataTest, EachKindGetsItsThumbnailOrNone)
{
    const QString wide = picture(QStringLiteral("wide.png"), QSize(160, 90));
    const QString square = picture(QStringLiteral("thumb.jpg"), QSize(50, 50));
    const QString document = pdf(QStringLiteral("Report.PDF"), 2);

    // Without a stored thumbnail the picture serves as its own, and the aspect is read from it:
    // 160 / 90.
    auto image = load({QStringLiteral("wide.png"), wide, std::nullopt, FileAttachmentType::image});
    ASSERT_TRUE(image);
    EXPECT_DOUBLE_EQ(image->aspectRatio, 16.0 / 9.0);
    EXPECT_EQ(image->imagePath, wide);

    // The stored thumbnail wins over the file.
    image = load({QStringLiteral("wide.png"), wide, square, FileAttachmentType::image});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imagePath, square);
    EXPECT_DOUBLE_EQ(image->aspectRatio, 1.0);

    // The clip is not on disk; the stored thumbnail is enough.
    const auto video = load({QStringLiteral("clip.mp4"), m_dir.filePath(QStringLiteral("clip.mp4")), square, FileAttachmentType::video});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->imagePath, square);
    EXPECT_FALSE(load({QStringLiteral("clip.mp4"), m_dir.filePath(QStringLiteral("clip.mp4")), std::nullopt, FileAttachmentType::video}));
    EXPECT_FALSE(load({QStringLiteral("note.m4a"), m_dir.filePath(QStringLiteral("note.m4a")), std::nullopt, FileAttachmentType::audio}));
    EXPECT_FALSE(
        load({QStringLiteral("notes.txt"), m_dir.filePath(QStringLiteral("notes.txt")), std::nullopt, FileAttachmentType::document}));

    // A PDF comes back as JPEG bytes of a rendered page instead of a path, and its suffix counts
    // in upper case too.
    const auto page = load({QStringLiteral("Report.PDF"), document, std::nullopt, FileAttachmentType::document});
    ASSERT_TRUE(page);
    EXPECT_NEAR(page->aspectRatio, 210.0 / 297.0, 0.01);
    ASSERT_TRUE(page->bytes);
    const QImage rendered = QImage::fromData(*page->bytes, "JPEG");
    EXPECT_EQ(rendered.height(), 300);
    // 300 * 210 / 297 is about 212; the tolerance allows for rounding.
    EXPECT_NEAR(rendered.width(), 212, 1);
    // The black square printed at the page's top left stays black; the paper around it is white
    // (not the black a transparent page would turn into).
    EXPECT_LT(qGray(rendered.pixel(10, 10)), 60);
    // The middle of the page, well clear of the square.
    EXPECT_GT(qGray(rendered.pixel(rendered.width() / 2, 150)), 200);
}

TEST_F(AttachmentTileDataTest, UnreadableThumbnailsAreLoggedAndGiveNone)
{
    const QString broken = m_dir.filePath(QStringLiteral("broken.png"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    // Writes the content out before it is copied and loaded.
    file.close();
    const QString brokenPdf = m_dir.filePath(QStringLiteral("broken.pdf"));
    // The same bytes under a .pdf name send the loader down its PDF path, which logs a message of
    // its own.
    QFile::copy(broken, brokenPdf);
    LogCapture log;
    EXPECT_FALSE(load({QStringLiteral("broken.png"), broken, std::nullopt, FileAttachmentType::image}));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while loading image thumbnail")));
    EXPECT_FALSE(load({QStringLiteral("broken.pdf"), brokenPdf, std::nullopt, FileAttachmentType::document}));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while generating pdf thumbnail")));
}

TEST(ExternalViewerTest, OnlyListedDocumentTypesOpenWithTheSystem)
{
    QTemporaryDir dir;
    ToastHost toasts;
    toasts.makeActive();
    OpenedFiles opened;
    struct Case {
        QString name;
        bool opens;
    };
    // The last suffix counts, in either case: "Sheet.XLSX" opens and "report.pdf.exe" does not.
    for (const Case &c :
         {Case{QStringLiteral("report.docx"), true}, Case{QStringLiteral("Sheet.XLSX"), true}, Case{QStringLiteral("x.desktop"), false},
          Case{QStringLiteral("run.sh"), false}, Case{QStringLiteral("noext"), false}, Case{QStringLiteral("report.pdf.exe"), false}}) {
        SCOPED_TRACE(qPrintable(c.name));
        const QString path = dir.filePath(c.name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        // Starts the case without toasts, since the counts below are for this file alone.
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
        opened.urls.clear();
        EXPECT_EQ(_openExternalViewer(path, c.name), c.opens);
        if (c.opens) {
            // The file is handed over as a local file URL, once.
            EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(path)});
            EXPECT_EQ(toasts.rowCount(), 0);
        } else {
            EXPECT_TRUE(opened.urls.isEmpty());
            ASSERT_EQ(toasts.rowCount(), 1);
            // A refusal names the file to the user.
            EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Unable to open ") + c.name + QStringLiteral("."));
        }
    }
    // A listed type that is not there fails too.
    EXPECT_FALSE(_openExternalViewer(dir.filePath(QStringLiteral("gone.pdf")), QStringLiteral("gone.pdf")));
    // The last case above cleared the list and opened nothing, so an entry here could come only
    // from the missing file.
    EXPECT_TRUE(opened.urls.isEmpty());
}

} // namespace
} // namespace tolvic::test

#include "attachment_preview_test.moc"
