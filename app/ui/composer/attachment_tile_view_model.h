#pragma once

#include "backend/async/detached.h"
#include "ui/components/view_model.h"
#include "ui/media/attachment_preview.h"

#include <QImage>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// One tile of the pending-attachment tray (`_AttachmentPreviewTile`): loads its thumbnail once,
// decoded at the tile's size off the UI thread, and gives the tile's width and type fallback.
class AttachmentTileViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString filename MEMBER m_filename NOTIFY inputChanged)
    Q_PROPERTY(QString path MEMBER m_path NOTIFY inputChanged)
    Q_PROPERTY(QString thumbPath MEMBER m_thumbPath NOTIFY inputChanged)
    // "image", "video", "document" or "audio".
    Q_PROPERTY(QString type MEMBER m_type NOTIFY inputChanged)
    Q_PROPERTY(double tileWidth READ tileWidth NOTIFY thumbnailChanged)
    Q_PROPERTY(bool hasThumbnail READ hasThumbnail NOTIFY thumbnailChanged)
    Q_PROPERTY(QImage thumbnail READ thumbnail NOTIFY thumbnailChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY thumbnailChanged)
    // "Audio", "Video", "Document" or "Image".
    Q_PROPERTY(QString fallbackLabel READ fallbackLabel NOTIFY inputChanged)

public:
    explicit AttachmentTileViewModel(QObject *parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;
    void start();

    FileAttachment attachment() const;
    double tileWidth() const { return attachmentTileWidth(m_data ? std::optional<double>(m_data->aspectRatio) : std::nullopt); }
    bool hasThumbnail() const { return !m_thumbnail.isNull(); }
    QImage thumbnail() const { return m_thumbnail; }
    bool isLoading() const { return m_loading; }
    QString fallbackLabel() const;

    // A tap on the thumbnail: documents other than PDFs open with the system; everything else
    // asks for the tray's preview dialog (`previewRequested`).
    Q_INVOKABLE void preview();

signals:
    void inputChanged();
    void thumbnailChanged();
    void previewRequested();

private:
    GuardedTask load();

    QString m_filename;
    QString m_path;
    QString m_thumbPath;
    QString m_type;
    bool m_started = false;
    bool m_loading = false;
    std::optional<_AttachmentTileData> m_data;
    QImage m_thumbnail;
};

} // namespace tolvic
