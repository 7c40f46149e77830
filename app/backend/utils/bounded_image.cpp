#include "backend/utils/bounded_image.h"

#include <QBuffer>

namespace tolvic {

QImage readBoundedImage(QImageReader &reader, int maxSide, Qt::AspectRatioMode mode)
{
    reader.setAutoTransform(true);
    // The scaled size applies to the stored orientation: a picture turned by a quarter swaps its
    // sides, which keeps the longer one the longer one.
    const QSize size = reader.size();
    if (maxSide > 0 && size.isValid()) {
        const QSize bounded = size.scaled(maxSide, maxSide, mode).expandedTo(QSize(1, 1));
        // Never enlarged.
        if (bounded.width() < size.width() || bounded.height() < size.height())
            reader.setScaledSize(bounded);
    }
    return reader.read();
}

QImage decodeBoundedImage(const QByteArray &bytes, int maxSide, Qt::AspectRatioMode mode)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readBoundedImage(reader, maxSide, mode);
}

} // namespace tolvic
