#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

class ImageCompressionException : public TextException {
public:
    using TextException::TextException;
};

// Re-encodes an image as JPEG at quality 50, upright by its EXIF orientation. `bytes` wins over
// `path` when both are given. With `maxSide` above 0, a larger picture is scaled down (keeping its
// proportions) to at most that many pixels on its longer side, decoded at that size where the
// format allows. Runs off the UI thread; fails when the image cannot be read.
QCoro::Task<QByteArray> compressImage(QString path, QByteArray bytes, int maxSide = 0);

// The synchronous core of compressImage, for callers already off the UI thread.
QByteArray compressImageSync(const QString &path, const QByteArray &bytes, int maxSide = 0);

} // namespace tolvic
