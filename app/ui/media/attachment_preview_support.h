#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// What the preview views ask of C++: the page memory of received PDFs and the address of a local
// file (made here: a name with "#" or "?" is still the file's own name).
class PreviewSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The page (1-based) the PDF of `messageId` was last read at, else 1.
    Q_INVOKABLE int initialPageFor(const QString &messageId) const;
    Q_INVOKABLE void rememberPage(int page, const QString &messageId);
    Q_INVOKABLE QUrl localFileUrl(const QString &path) const;
};

} // namespace tolvic
