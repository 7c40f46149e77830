/*
 * Builds the tray thumbnails of attachments, remembers the page at which PDFs were left and hands
 * files to the system's default application. _loadTileData picks the work by attachment type, runs
 * imageTile or pdfTile on a pool thread and, once the result is back, logs a failure and returns
 * the data or none. The page memory is one list for the process, reached through static functions.
 * _openExternalViewer checks the name and the file first, swaps a stored file for a copy, launches
 * it and shows a toast whenever that did not succeed.
 */
#include "ui/media/attachment_preview.h"

#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "backend/platform/external_open_copies.h"
#include "backend/utils/document_mime.h"
#include "ui/components/display_text.h"
#include "ui/components/toasts.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <list>
#include <utility>

namespace tolvic {

namespace {

constexpr double kTileHeight = 72;
constexpr double kMaxTileWidth = 400;
constexpr int kPdfThumbnailHeight = 300;
constexpr int kPdfThumbnailQuality = 70;

// Insertion-ordered, oldest first.
std::list<std::pair<QString, int>> &pagesByPreviewKey()
{
    // Built at the first call, so it does not depend on the order in which static objects are set
    // up.
    static std::list<std::pair<QString, int>> pages;
    return pages;
}

// The worker's answer: data, or a text to log. Both empty means no thumbnail and nothing logged,
// as when a PDF page renders to a null image.
struct TileOutcome {
    std::optional<_AttachmentTileData> data;
    std::optional<QString> failure;
};

TileOutcome imageTile(const QString &path)
{
    QImageReader reader(path);
    // The header gives the size: a huge picture is never decoded for its aspect.
    const QSize size = reader.size();
    // A format whose header gives no size fails here too, as the aspect could not be worked out.
    if (!size.isValid() || !reader.canRead())
        return {std::nullopt, QStringLiteral("Error while loading image thumbnail")};
    _AttachmentTileData data;
    // A valid QSize may still have height 0, hence the guard. 1600 × 800 gives 2.0, which makes a
    // tile 144 wide.
    data.aspectRatio = size.height() > 0 ? double(size.width()) / size.height() : 1.0;
    data.imagePath = path;
    return {data, std::nullopt};
}

// The PDF header must appear within the first 1024 bytes; the PDF library leaks on files that are
// not PDFs at all, so those never reach it.
bool hasPdfHeader(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened counts as having no header. The marker may follow other bytes,
    // so it is searched for, not compared at the start.
    return file.open(QIODevice::ReadOnly) && file.read(1024).contains("%PDF-");
}

TileOutcome pdfTile(const QString &path)
{
    if (!hasPdfHeader(path))
        return {std::nullopt, QStringLiteral("Error while generating pdf thumbnail")};
    QPdfDocument document;
    // The page count is checked before page 0 is measured and rendered: a document can load and
    // still have no pages.
    if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1)
        return {std::nullopt, QStringLiteral("Error while generating pdf thumbnail")};
    const QSizeF page = document.pagePointSize(0);
    const double aspect = page.height() > 0 ? page.width() / page.height() : 1.0;
    // A page of 595 × 842 points has aspect 0.707 and is rendered 212 wide. The cap of 100 limits
    // the bitmap to 30000 pixels across for extreme pages, and the floor of 1 keeps a very narrow
    // page from rounding to width 0.
    const int width = std::max(1, int(std::lround(kPdfThumbnailHeight * std::min(aspect, 100.0))));
    const QImage rendered = document.render(0, QSize(width, kPdfThumbnailHeight));
    document.close();
    if (rendered.isNull())
        return {};
    // The page comes transparent where nothing is printed, and JPEG has no transparency (it would
    // turn black): the page is laid on white paper first, as the PDF view shows it.
    QImage paper(rendered.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&paper);
        painter.drawImage(0, 0, rendered);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!paper.save(&buffer, "JPEG", kPdfThumbnailQuality))
        return {std::nullopt, QStringLiteral("Error while generating pdf thumbnail")};
    _AttachmentTileData data;
    // Taken from the page's own size, not from the rounded and capped pixel width.
    data.aspectRatio = aspect;
    data.bytes = jpeg;
    return {data, std::nullopt};
}

// Whether `path` lies inside the directory `directory` (links resolved).
bool isInside(const QString &directory, const QString &path)
{
    if (directory.isEmpty())
        return false;
    const QFileInfo dir(directory);
    // canonicalFilePath is empty for a path that does not exist, so such a path is compared in its
    // cleaned absolute form instead.
    const QString root = dir.exists() ? dir.canonicalFilePath() : QDir::cleanPath(dir.absoluteFilePath());
    const QFileInfo file(path);
    const QString full = file.exists() ? file.canonicalFilePath() : QDir::cleanPath(file.absoluteFilePath());
    // The added slash stops a sibling from matching: "/a/home" holds "/a/home/x" but not
    // "/a/homework/x". The directory itself does not count as inside.
    return !root.isEmpty() && full.startsWith(root + QLatin1Char('/'));
}

} // namespace

int PdfAttachmentPageMemory::initialPageFor(const QString &key)
{
    // Looking a page up does not make its entry newer; rememberPage alone changes the order.
    for (const auto &[stored, page] : pagesByPreviewKey()) {
        if (stored == key)
            return page;
    }
    return 1;
}

void PdfAttachmentPageMemory::rememberPage(int page, const QString &key)
{
    if (page <= 0)
        return;
    auto &pages = pagesByPreviewKey();
    // Removing the old entry first keeps each key unique and moves it to the end, so the front is
    // the one remembered longest ago. A 101st key drops that one.
    pages.remove_if([&key](const auto &entry) { return entry.first == key; });
    pages.emplace_back(key, page);
    while (pages.size() > size_t(kMaxEntries))
        pages.pop_front();
}

void PdfAttachmentPageMemory::clear()
{
    pagesByPreviewKey().clear();
}

double attachmentTileWidth(std::optional<double> aspectRatio)
{
    double aspect = aspectRatio.value_or(1.0);
    // NaN compares false with everything, so "<= 0" alone would let it through.
    if (!std::isfinite(aspect) || aspect <= 0)
        aspect = 1.0;
    // Aspect 2 gives 144; aspect 6 would give 432 and is cut to 400.
    return std::min(kTileHeight * aspect, kMaxTileWidth);
}

QCoro::Task<std::optional<_AttachmentTileData>> _loadTileData(FileAttachment attachment)
{
    // Stays empty when the attachment has nothing to draw, which ends the coroutine before a
    // thread is used. The lambdas hold their own copy of the path, so the worker reads nothing
    // from the attachment.
    std::function<TileOutcome()> work;
    switch (attachment.type) {
    case FileAttachmentType::image: {
        const QString source = attachment.thumbPath && !attachment.thumbPath->isEmpty() ? *attachment.thumbPath : attachment.path;
        work = [source] { return imageTile(source); };
        break;
    }
    case FileAttachmentType::video:
        // A video is shown by its thumbnail file; without one there is no tile data, as the video
        // itself is not read here.
        if (attachment.thumbPath && !attachment.thumbPath->isEmpty()) {
            const QString source = *attachment.thumbPath;
            work = [source] { return imageTile(source); };
        }
        break;
    case FileAttachmentType::document:
        if (attachment.filename.toLower().endsWith(QStringLiteral(".pdf"))) {
            const QString source = attachment.path;
            work = [source] { return pdfTile(source); };
        }
        break;
    case FileAttachmentType::audio:
        break;
    }
    if (!work)
        co_return std::nullopt;
    auto running = QtConcurrent::run(work);
    TileOutcome outcome = co_await running;
    if (outcome.failure)
        logger().e(*outcome.failure, attachment.filename);
    std::optional<_AttachmentTileData> data = outcome.data;
    co_return data;
}

bool isExternallyOpenableName(const QString &filename)
{
    const QString suffix = QFileInfo(filename).suffix().toLower();
    // suffix() is the part after the last dot: "report.pdf.desktop" is judged as "desktop",
    // "A.PDF" as "pdf". A name without an extension is refused.
    return !suffix.isEmpty() && kDocumentExtensions.contains(suffix);
}

bool _openExternalViewer(const QString &path, const QString &filename)
{
    bool opened = false;
    try {
        // Checked both as given and as sanitisedName returns it, so an extension altered by the
        // cleaning must pass as well. isFile() refuses directories and missing files.
        if (isExternallyOpenableName(filename) && isExternallyOpenableName(ExternalOpenCopies::sanitisedName(filename))
            && QFileInfo(path).isFile()) {
            // A stored file goes out as a copy under the name the sender gave; a file the user
            // picked (a pending attachment) is theirs and opens as it is.
            const QString home = BoxStore::instance().homeDirectory();
            QString shown = path;
            if (isInside(home, path)) {
                QString reason;
                shown = ExternalOpenCopies::place(home, path, filename, &reason);
                // An empty path means that no copy was placed: the reason is logged, the launch is
                // skipped and the toast below appears. The stored original is not opened in its
                // stead.
                if (shown.isEmpty())
                    logger().e(QStringLiteral("Error while opening attachment externally"), reason);
            }
            opened = !shown.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(shown));
        }
    } catch (...) {
        // `opened` is still false after an exception, so the user gets the toast as well.
        logger().e(QStringLiteral("Error while opening attachment externally"), describeException(std::current_exception()));
    }
    // The sender's name for the file, with its controls shown: in the toast as in the bubble.
    if (!opened)
        showErrorToast(QStringLiteral("Unable to open ") + display_text::isolatedName(filename) + QStringLiteral("."));
    return opened;
}

} // namespace tolvic
