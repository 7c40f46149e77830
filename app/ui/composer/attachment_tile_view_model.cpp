/*
 * Loads the thumbnail of one attachment tile and decides how a tap opens the attachment. QML sets
 * the inputs first, then componentComplete calls start, which launches load a single time. The
 * result is either ready JPEG bytes or an image path decoded on a worker thread, and image, aspect
 * ratio and loading flag are published together in one signal.
 */
#include "ui/composer/attachment_tile_view_model.h"

#include "backend/async/detached.h"

#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace tolvic {

namespace {

constexpr int kTileHeight = 72;

// Decoded at the size it is drawn (times two for sharp high-density screens), never whole.
QImage decodeForTile(const QString &path, double aspect)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        // Twice the tile height is 144 pixels, and a lower picture is not enlarged. With an aspect
        // of 1.5, a height of 3000 gives 216 × 144 and a height of 100 gives 150 × 100. The width
        // is kept at 1 or more, as a very narrow picture could round to 0.
        const int height = std::min(size.height(), 2 * kTileHeight);
        const int width = std::max(1, int(std::lround(height * aspect)));
        reader.setScaledSize(QSize(width, height));
    }
    return reader.read();
}

} // namespace

AttachmentTileViewModel::AttachmentTileViewModel(QObject *parent)
    : ViewModel(parent)
{
}

void AttachmentTileViewModel::componentComplete()
{
    // Not done in the constructor, where the QML properties are still empty.
    start();
}

FileAttachment AttachmentTileViewModel::attachment() const
{
    FileAttachment attachment;
    attachment.filename = m_filename;
    attachment.path = m_path;
    if (!m_thumbPath.isEmpty())
        attachment.thumbPath = m_thumbPath;
    attachment.type = fileAttachmentTypeNamed(m_type);
    return attachment;
}

QString AttachmentTileViewModel::fallbackLabel() const
{
    switch (fileAttachmentTypeNamed(m_type)) {
    case FileAttachmentType::audio:
        return QStringLiteral("Audio");
    case FileAttachmentType::video:
        return QStringLiteral("Video");
    case FileAttachmentType::image:
        return QStringLiteral("Image");
    case FileAttachmentType::document:
        break;
    }
    // Reached by `document` through its break, and by a value outside the listed cases.
    return QStringLiteral("Document");
}

void AttachmentTileViewModel::start()
{
    if (m_started || isClosed())
        return;
    // Never reset, so inputs that change later do not load again.
    m_started = true;
    m_loading = true;
    emit thumbnailChanged();
    startDetached(
        this, [this]() { return load(); }, QStringLiteral("Error while loading the tile thumbnail"));
}

GuardedTask AttachmentTileViewModel::load()
{
    // The inputs are copied into an attachment here, before the first wait.
    QCoro::Task<std::optional<_AttachmentTileData>> loading = _loadTileData(attachment());
    const std::optional<_AttachmentTileData> data = co_await std::move(loading);
    if (isClosed())
        co_return;
    // Stays null when there is no data, or neither bytes nor a path; hasThumbnail is then false.
    QImage image;
    if (data && data->bytes) {
        image = QImage::fromData(*data->bytes, "JPEG");
    } else if (data && data->imagePath) {
        const QString path = *data->imagePath;
        const double aspect = data->aspectRatio;
        // Captures copies only, so the worker thread touches no member.
        auto decoding = QtConcurrent::run([path, aspect] { return decodeForTile(path, aspect); });
        image = co_await decoding;
        if (isClosed())
            co_return;
    }
    m_data = data;
    m_thumbnail = image;
    m_loading = false;
    emit thumbnailChanged();
}

void AttachmentTileViewModel::preview()
{
    if (isClosed())
        return;
    // The name is lowered first, so "A.PDF" also counts as a PDF and goes to the preview dialog.
    if (fileAttachmentTypeNamed(m_type) == FileAttachmentType::document && !m_filename.toLower().endsWith(QStringLiteral(".pdf"))) {
        _openExternalViewer(m_path, m_filename);
        return;
    }
    emit previewRequested();
}

} // namespace tolvic
