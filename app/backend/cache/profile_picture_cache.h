#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

namespace tolvic {

class Box;
class BoxStore;
class GraphQLClient;

// User pictures and group logos on disk, fetched again only when their blob id changes.
// Files: <support>/<ENV_NAME>/cache/images/<kind>_<id>_<blobId>; the box "image_cache_metadata"
// remembers which blob id is on disk for each user or conversation.
class ProfilePictureCache {
public:
    using ClientResolver = std::function<std::shared_ptr<GraphQLClient>()>;

    // The default resolver takes the registered authenticated client.
    ProfilePictureCache(BoxStore &store, QString cacheDirectory, ClientResolver resolver = {});

    // The process's cache under the application-support directory of the box store.
    static ProfilePictureCache &instance();

    QCoro::Task<> initialize();
    QCoro::Task<QByteArray> fetchUserProfilePicture(QString userId, QString blobId);
    QCoro::Task<QByteArray> fetchConversationImage(QString conversationId, QString blobId);

    const QString &cacheDirectory() const { return m_cacheDir; }

    struct InFlight;

private:
    QCoro::Task<QByteArray> fetch(QString kind, QString id, QString blobId);
    QCoro::Task<QByteArray> fetchOnce(QString kind, QString id, QString blobId);
    QCoro::Task<QByteArray> download(QString blobId);
    QString filePath(const QString &kind, const QString &id, const QString &blobId) const;

    BoxStore &m_store;
    QString m_cacheDir;
    ClientResolver m_resolver;
    std::shared_ptr<Box> m_metadataBox;
    // Requests for one picture while it downloads share that one download.
    std::map<QString, std::shared_ptr<InFlight>> m_inFlight;
};

} // namespace tolvic
