/*
 * Reads a picked picture in a detached task: pick starts it, compress turns the file into bytes or
 * an error text, and preview decodes those bytes for display. Each pick takes a new number from
 * m_generation, and a task that finds a newer number there ends without reporting.
 */
#include "ui/groups/image_picker.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/utils/bounded_image.h"
#include "backend/utils/compress_image.h"

#include <qcoro/qcorotask.h>

namespace tolvic {

namespace {

struct Compressed {
    QByteArray bytes;
    QString error;
};

// Failures come back as text in the result rather than as an exception, so that pick can compare
// generations before it reports one.
QCoro::Task<Compressed> compress(QString path)
{
    Compressed result;
    try {
        QCoro::Task<QByteArray> compressing = compressImage(path, QByteArray(), ImagePicker::kMaxSide);
        result.bytes = co_await std::move(compressing);
    } catch (...) {
        result.error = describeException(std::current_exception());
    }
    co_return result;
}

} // namespace

ImagePicker::ImagePicker(QObject *parent)
    : QObject(parent)
{
}

void ImagePicker::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void ImagePicker::pick(const QUrl &file)
{
    const int generation = ++m_generation;
    if (!file.isLocalFile()) {
        emit failed(QStringLiteral("Not a local file"));
        return;
    }
    setBusy(true);
    startDetached(
        this,
        [this, generation, path = file.toLocalFile()]() -> GuardedTask {
            const Compressed result = co_await compress(path);
            // A newer pick decides.
            if (m_generation != generation)
                co_return;
            if (!result.error.isEmpty()) {
                setBusy(false);
                emit failed(result.error);
                co_return;
            }
            const QImage image = preview(result.bytes);
            // Cleared before the signal, so a handler of picked already finds the picker idle.
            setBusy(false);
            emit picked(result.bytes, image);
        },
        QStringLiteral("Unable to read the picked picture"));
}

// At size 128 a 1024 by 512 picture comes to 256 by 128.
QImage ImagePicker::preview(const QByteArray &bytes, int size)
{
    // Shown scaled to cover a circle: bounded on its shorter side.
    return decodeBoundedImage(bytes, size, Qt::KeepAspectRatioByExpanding);
}

} // namespace tolvic
