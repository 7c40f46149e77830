#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace tolvic {

// Reads the picture of `reader` upright (by its EXIF orientation) and, when it is larger, scaled
// down to `maxSide` pixels on the side `mode` bounds, keeping its proportions: at most that on
// its longer side with Qt::KeepAspectRatio, that on its shorter side (a picture that covers a
// square of `maxSide`) with Qt::KeepAspectRatioByExpanding. A format that can (JPEG) decodes at
// that size directly, never whole first. `maxSide` 0 reads it whole. A null image when the picture
// cannot be read (the reader's errorString says why).
QImage readBoundedImage(QImageReader &reader, int maxSide, Qt::AspectRatioMode mode = Qt::KeepAspectRatio);

// The same for a picture's bytes.
QImage decodeBoundedImage(const QByteArray &bytes, int maxSide, Qt::AspectRatioMode mode = Qt::KeepAspectRatio);

} // namespace tolvic
