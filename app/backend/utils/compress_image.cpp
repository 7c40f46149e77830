/*
 * Shrinks a picture to a JPEG held in memory. The synchronous function picks the input, checks the
 * stored size, decodes through readBoundedImage, flattens transparency and encodes. The coroutine
 * runs that function on a thread-pool thread and turns its failure into a value, which it throws
 * again once the caller's await resumes.
 */
#include "backend/utils/compress_image.h"

#include "backend/utils/bounded_image.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <optional>

namespace tolvic {

namespace {

// Decoding limits for hostile input: no picture a user sends needs more than this.
constexpr int kMaxDimension = 16384;
constexpr int kAllocationLimitMb = 512;
constexpr int kJpegQuality = 50;

} // namespace

QByteArray compressImageSync(const QString &path, const QByteArray &bytes, int maxSide)
{
    // This limit is static in Qt: it applies to each QImageReader in the process, not just the one
    // below.
    QImageReader::setAllocationLimit(kAllocationLimitMb);
    // Declared before the reader so that it is destroyed after it; the reader only borrows the
    // device.
    QBuffer buffer;
    QImageReader reader;
    if (!bytes.isEmpty()) {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
    } else {
        reader.setFileName(path);
    }
    // The size is asked for before any pixels are decoded. A format that cannot tell its size
    // passes this check and is held only by the allocation limit.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxDimension || size.height() > kMaxDimension))
        throw ImageCompressionException(QStringLiteral("Image is too large to compress"));
    QImage image = readBoundedImage(reader, maxSide);
    if (image.isNull())
        throw ImageCompressionException(QStringLiteral("Unable to read the image: ") + reader.errorString());
    // JPEG has no alpha: flatten transparent pixels onto white rather than black.
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        // Painting must end before the image is handed on and the painter's device goes away.
        painter.end();
        image = flat;
    }
    QByteArray out;
    QBuffer outBuffer(&out);
    outBuffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&outBuffer, "jpeg");
    writer.setQuality(kJpegQuality);
    if (!writer.write(image))
        throw ImageCompressionException(QStringLiteral("Unable to encode the image: ") + writer.errorString());
    return out;
}

QCoro::Task<QByteArray> compressImage(QString path, QByteArray bytes, int maxSide)
{
    // Exceptions do not cross QFuture reliably; carry the failure text back instead.
    struct Outcome {
        QByteArray jpeg;
        std::optional<QString> error;
    };
    // The captures are copies, so the worker does not depend on this coroutine's frame.
    auto future = QtConcurrent::run([path, bytes, maxSide]() -> Outcome {
        try {
            return Outcome{compressImageSync(path, bytes, maxSide), std::nullopt};
        } catch (const ImageCompressionException &e) {
            return Outcome{{}, e.text()};
        }
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        throw ImageCompressionException(*outcome.error);
    co_return outcome.jpeg;
}

} // namespace tolvic
