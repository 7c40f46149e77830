#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tolvic {

// The picture of one avatar: fetched from the profile picture cache whenever the owner id or the
// blob id changes, decoded, and dropped when a newer fetch was started meanwhile.
// States: loading (initial), loaded (image set), failed (hasError).
class AvatarLoader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(QString ownerId READ ownerId WRITE setOwnerId NOTIFY ownerIdChanged)
    Q_PROPERTY(QString blobId READ blobId WRITE setBlobId NOTIFY blobIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QImage image READ image NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)

public:
    enum Kind { User, Conversation };
    Q_ENUM(Kind)

    // (kind, owner id, blob id) → the picture's bytes; fails when it cannot be had. A loader is
    // made by QML: it takes the Fetch registered in the service registry when there is one (tests
    // register theirs), the profile picture cache otherwise.
    using Fetch = std::function<QCoro::Task<QByteArray>(Kind, QString, QString)>;

    explicit AvatarLoader(QObject *parent = nullptr);

    Kind kind() const { return m_kind; }
    void setKind(Kind kind);
    QString ownerId() const { return m_ownerId; }
    void setOwnerId(const QString &id);
    QString blobId() const { return m_blobId; }
    void setBlobId(const QString &id);

    bool isLoading() const { return m_isLoading; }
    bool hasError() const { return m_hasError; }
    QImage image() const { return m_image; }
    bool hasImage() const { return !m_image.isNull(); }
    int fetchCount() const { return m_fetches; }

signals:
    void kindChanged();
    void ownerIdChanged();
    void blobIdChanged();
    void changed();

private:
    void reload();
    void apply(int generation, bool ok, QByteArray bytes);

    Kind m_kind = User;
    QString m_ownerId;
    QString m_blobId;
    bool m_isLoading = true;
    bool m_hasError = false;
    QImage m_image;
    int m_generation = 0;
    int m_fetches = 0;
    bool m_reloadQueued = false;
    Fetch m_fetch;
};

} // namespace tolvic
