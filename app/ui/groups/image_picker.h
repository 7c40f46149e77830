#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Turns a picture file chosen in the file dialog into the bytes that are uploaded (re-encoded
// as JPEG at quality 50 by compressImage, no more than kMaxSide pixels on its longer side) and a
// small image to show, both off the UI thread. Only the latest pick reports; one whose picker is
// gone reports nothing.
class ImagePicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // A group picture is drawn in a circle of at most 84 pixels; a larger picture is scaled down
    // to this before it is stored and sent, so that every device reads it within its means.
    static constexpr int kMaxSide = 1024;

    explicit ImagePicker(QObject *parent = nullptr);

    bool busy() const { return m_busy; }

    // A local file (file: URL); anything else fails.
    Q_INVOKABLE void pick(const QUrl &file);
    // The bytes of a picture decoded into an image at most `size` pixels on its shorter side (it
    // still covers a square of that size).
    Q_INVOKABLE static QImage preview(const QByteArray &bytes, int size = 128);

signals:
    void picked(const QByteArray &bytes, const QImage &preview);
    void failed(const QString &error);
    void busyChanged();

private:
    void setBusy(bool busy);

    int m_generation = 0;
    bool m_busy = false;
};

} // namespace tolvic
