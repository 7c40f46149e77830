/*
 * Runs ProfilePictureCache on a temporary directory, with a local HTTP server as its backend. A
 * picture that is not on disk costs two requests: a POST that asks for the download URL of a blob
 * id, then a GET of that URL. The tests count these requests and list the cache directory to see
 * what was fetched, shared, replaced or refused. The fixture's flags for sign-in and GET status
 * can be switched in the middle of a test.
 */
#include "backend/box/box_store.h"
#include "backend/cache/profile_picture_cache.h"
#include "backend/graphql/graphql_client.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

class ProfilePictureCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store.setHomeDirectory(m_dir.path());
        // Runs for each request and reads m_getStatus at that moment, so a test can change the
        // answer after SetUp.
        m_server.setHandler([this](const test::FakeHttpServer::Request &request) {
            if (request.method == "POST") {
                // The quotes are part of the search, so only the complete id matches. A body
                // without "blob-2" is answered with blob-1.
                const QByteArray blobId = request.body.contains("\"blob-2\"") ? "blob-2" : "blob-1";
                return test::FakeHttpServer::json("{\"data\":{\"publicBlobDownloadUrl\":{\"url\":\""
                                                  + m_server.url(QStringLiteral("/files/")).toString().toUtf8() + blobId
                                                  + "\",\"thumbnailUrl\":null}}}");
            }
            test::FakeHttpServer::Response response;
            // Only the status changes: a 404 still carries picture-like bytes, so the cache must
            // judge by the status and not by the body.
            response.status = m_getStatus;
            response.body = "picture of " + request.path.split('/').last();
            return response;
        });
        m_cache = makeCache();
        test::runSync(m_cache->initialize());
    }
    void TearDown() override { m_store.closeAll(); }

    std::unique_ptr<ProfilePictureCache> makeCache()
    {
        // The client is asked for through the lambda, which looks at m_signedIn on each call;
        // signed out it returns a null client. The target folder is three levels below the
        // temporary directory.
        return std::make_unique<ProfilePictureCache>(m_store, m_dir.path() + QStringLiteral("/LOCAL/cache/images"),
                                                     [this] { return m_signedIn ? createUnauthenticatedClient(m_server.url()) : nullptr; });
    }
    int count(const QByteArray &method) const
    {
        int n = 0;
        for (const auto &request : m_server.requests())
            n += request.method == method ? 1 : 0;
        return n;
    }
    // Lists whatever regular, non-hidden files are there, so comparing with one exact name also
    // catches an old picture left beside the new one.
    QStringList files() const { return QDir(m_cache->cacheDirectory()).entryList(QDir::Files); }

    // Members are destroyed in reverse order: the cache goes before the server and store it uses,
    // and the directory is removed last.
    QTemporaryDir m_dir;
    BoxStore m_store;
    test::FakeHttpServer m_server;
    std::unique_ptr<ProfilePictureCache> m_cache;
    bool m_signedIn = true;
    int m_getStatus = 200;
};

TEST_F(ProfilePictureCacheTest, DownloadsOncePerBlobIdAndServesFromDiskAfterARestart)
{
    EXPECT_EQ(test::runSync(m_cache->fetchUserProfilePicture(QStringLiteral("u1"), QStringLiteral("blob-1"))),
              QByteArray("picture of blob-1"));
    EXPECT_EQ(count("POST"), 1);
    EXPECT_EQ(count("GET"), 1);
    // The name joins kind, owner id and blob id, so a new blob id means a new file name.
    EXPECT_EQ(files(), QStringList{QStringLiteral("profile_picture_u1_blob-1")});

    EXPECT_EQ(test::runSync(m_cache->fetchUserProfilePicture(QStringLiteral("u1"), QStringLiteral("blob-1"))),
              QByteArray("picture of blob-1"));
    // Still the one POST and one GET from before: the second fetch did not even ask for the URL.
    EXPECT_EQ(m_server.requests().size(), 2u);

    // A new process, signed out: the picture still comes from disk.
    m_store.closeAll();
    m_signedIn = false;
    m_cache = makeCache();
    test::runSync(m_cache->initialize());
    EXPECT_EQ(test::runSync(m_cache->fetchUserProfilePicture(QStringLiteral("u1"), QStringLiteral("blob-1"))),
              QByteArray("picture of blob-1"));
    // Blob-1 is on disk, but as the picture of user u1. The image of conversation c1 is another
    // entry, and without a client it cannot be fetched.
    EXPECT_THROW(test::runSync(m_cache->fetchConversationImage(QStringLiteral("c1"), QStringLiteral("blob-1"))), std::exception);
    EXPECT_EQ(m_server.requests().size(), 2u);
}

TEST_F(ProfilePictureCacheTest, ANewBlobIdReplacesTheOldFileOnlyOnceDownloaded)
{
    test::runSync(m_cache->fetchConversationImage(QStringLiteral("c1"), QStringLiteral("blob-1")));

    // Affects only the GET. The POST still returns a URL, so the fetch fails at the download
    // itself.
    m_getStatus = 404;
    try {
        test::runSync(m_cache->fetchConversationImage(QStringLiteral("c1"), QStringLiteral("blob-2")));
        FAIL() << "a 404 must fail the fetch";
    } catch (const std::exception &error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).endsWith(QStringLiteral("404"))) << error.what();
    }
    EXPECT_EQ(files(), QStringList{QStringLiteral("conversation_logo_c1_blob-1")}) << "a failed download keeps the old picture";

    m_getStatus = 200;
    EXPECT_EQ(test::runSync(m_cache->fetchConversationImage(QStringLiteral("c1"), QStringLiteral("blob-2"))),
              QByteArray("picture of blob-2"));
    EXPECT_EQ(files(), QStringList{QStringLiteral("conversation_logo_c1_blob-2")});
}

// Writes the result to out when the fetch ends. Both parameters are references, so the cache and
// the byte array must outlive the task.
QCoro::Task<> fetchInto(ProfilePictureCache &cache, QByteArray &out)
{
    out = co_await cache.fetchUserProfilePicture(QStringLiteral("u2"), QStringLiteral("blob-1"));
}

TEST_F(ProfilePictureCacheTest, ConcurrentRequestsShareOneDownload)
{
    // A QCoro task runs up to its first suspension when called, so the three fetches are started
    // before the event loop below delivers a reply.
    QByteArray first, second, third;
    auto a = fetchInto(*m_cache, first);
    auto b = fetchInto(*m_cache, second);
    auto c = fetchInto(*m_cache, third);
    // The fake picture is never empty, so a non-empty array marks a finished fetch.
    ASSERT_TRUE(test::processEventsUntil([&] { return !first.isEmpty() && !second.isEmpty() && !third.isEmpty(); }));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
    EXPECT_EQ(count("GET"), 1);
    EXPECT_EQ(count("POST"), 1);
}

// Every folder of the cache below the application-support directory and every picture in it are
// the owner's alone, also folders an earlier version made wider.
TEST_F(ProfilePictureCacheTest, FoldersAndPicturesAreTheOwnersAlone)
{
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Owner full access, group and others read and enter: the usual 0755 of a folder.
    const QFileDevice::Permissions wide = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    const QStringList folders{m_dir.path() + QStringLiteral("/LOCAL"), m_dir.path() + QStringLiteral("/LOCAL/cache"),
                              m_cache->cacheDirectory()};
    // setPermissions fails on a missing path, so this also needs the folders to exist after the
    // initialize() in SetUp.
    for (const QString &folder : folders)
        ASSERT_TRUE(QFile::setPermissions(folder, wide));
    // Starts again with a new cache, so that its initialize() meets folders that already exist
    // with wide permissions.
    m_store.closeAll();
    m_cache = makeCache();
    test::runSync(m_cache->initialize());
    test::runSync(m_cache->fetchUserProfilePicture(QStringLiteral("u1"), QStringLiteral("blob-1")));

    // Masks out the owner's bits: the test demands that nobody else has a right, not which rights
    // the owner has.
    for (const QString &folder : folders)
        EXPECT_EQ(QFileInfo(folder).permissions() & others, QFileDevice::Permissions()) << folder.toStdString();
    const QString picture = QDir(m_cache->cacheDirectory()).filePath(QStringLiteral("profile_picture_u1_blob-1"));
    ASSERT_TRUE(QFileInfo::exists(picture));
    EXPECT_EQ(QFileInfo(picture).permissions() & others, QFileDevice::Permissions());
}

// The ids become part of a file name, so a path separator, a parent folder or an empty id must be
// refused. The second row has a good blob id and a bad user id, which shows that both are checked.
TEST_F(ProfilePictureCacheTest, HostileIdsAreRefusedBeforeAnythingHappens)
{
    for (const auto &[id, blob] : std::vector<std::pair<QString, QString>>{{QStringLiteral("u1"), QStringLiteral("../../etc/passwd")},
                                                                           {QStringLiteral("../u1"), QStringLiteral("blob-1")},
                                                                           {QStringLiteral("u1"), QString()},
                                                                           {QStringLiteral("u1"), QStringLiteral("a/b")}}) {
        EXPECT_THROW(test::runSync(m_cache->fetchUserProfilePicture(id, blob)), std::exception)
            << id.toStdString() << " " << blob.toStdString();
    }
    // The refusal has to come before the URL lookup, so not even a POST may be seen.
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_TRUE(files().isEmpty());
}

} // namespace
