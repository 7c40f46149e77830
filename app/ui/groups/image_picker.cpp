#include "ui/groups/image_picker.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/utils/compress_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QPointer>

#include <qcoro/qcorotask.h>

namespace tolvic {

namespace {

QCoro::Task<> run(QPointer<ImagePicker> self, int generation, QString path, std::function<bool(int)> current,
                  std::function<void(QByteArray, QImage)> done, std::function<void(QString)> fail)
{
    QByteArray bytes;
    QString error;
    try {
        QCoro::Task<QByteArray> compressing = compressImage(path, QByteArray());
        bytes = co_await std::move(compressing);
    } catch (...) {
        error = describeException(std::current_exception());
    }
    if (!self || !current(generation))
        co_return;
    if (!error.isEmpty()) {
        fail(error);
        co_return;
    }
    done(bytes, ImagePicker::preview(bytes));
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
    QPointer<ImagePicker> self(this);
    startDetached(run(
                      self, generation, file.toLocalFile(), [self](int g) { return self && self->m_generation == g; },
                      [self](QByteArray bytes, QImage image) {
                          self->setBusy(false);
                          emit self->picked(bytes, image);
                      },
                      [self](QString error) {
                          self->setBusy(false);
                          emit self->failed(error);
                      }),
                  QStringLiteral("Unable to read the picked picture"));
}

QImage ImagePicker::preview(const QByteArray &bytes, int size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && (full.width() > size || full.height() > size))
        reader.setScaledSize(full.scaled(size, size, Qt::KeepAspectRatioByExpanding));
    return reader.read();
}

} // namespace tolvic
