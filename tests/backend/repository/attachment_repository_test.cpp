/*
 * Drives the attachment repository against a test server: rows are inserted, a pass or the
 * listener runs, and the tests compare row status, files in the support directory and the server's
 * request log. An upload starts from a sent row and its stored file. A download also needs a blob
 * row, which links the attachment id to the server's blob id, and the fetch waits until that row
 * appears. Helpers play the peer by encrypting under the key the rows carry and uploading with the
 * peer's token. The log is cleared between steps so that counts cover one step.
 */
#include "signed_in_fixture.h"
#include "message_fixture.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/crypto/blob_cipher.h"
#include "backend/crypto/blob_stream.h"
#include "backend/database/database.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/server_result.h"
#include "backend/repository/attachments/attachment_repository.h"
#include "backend/repository/attachments/blob_transfer.h"
#include "backend/util/attachment_storage.h"
#include "backend/utils/base64.h"

#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>

namespace tolvic {
namespace {

using test::runSync;

const QString kConversation = QStringLiteral("c1");

// Repeatable content that differs by seed: with seed 1 the bytes begin 13, 20, 27, with seed 2
// they begin 26, 33, 40. A mix-up of main file and thumbnail therefore shows in a comparison.
QByteArray patternBytes(qsizetype size, int seed)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed * 13) & 0xff);
    return bytes;
}

class AttachmentRepositoryTest : public test::SignedInFixture {
protected:
    void SetUp() override
    {
        SignedInFixture::SetUp();
        test::configureApplication(m_dir.path());
        server().seed(QJsonObject{
            {"conversations",
             QJsonArray{QJsonObject{{"id", kConversation}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{kMe, kPeer}}}}}});
        AttachmentRepositoryImpl::Options options;
        // Reads the member at the time of the call, so a test can go offline by setting m_online.
        options.isNetworkAvailable = [this] { return m_online; };
        m_repository = std::make_shared<AttachmentRepositoryImpl>(m_session, options);
    }
    void TearDown() override
    {
        // Stopped before the base fixture takes down the session that the repository works on.
        m_repository->stop();
        SignedInFixture::TearDown();
    }

    // Kept separate from the attachment row helpers, so a test can create an attachment row that
    // has no message.
    void addMessage(const QString &messageId, const QString &senderId)
    {
        runSync(m_session.database->insert(MessagesCompanion::insert(messageId, senderId, senderId == kMe ? kMyDevice : kPeerDevice,
                                                                     kConversation, false, MessageChannel::tolvicOff,
                                                                     MessageType::attachment)));
    }
    // A stored attachment file of the signed-in user.
    QString storeFile(const QString &name, const QByteArray &bytes)
    {
        // The file is written under its resolved path, but the bare name is returned, because rows
        // hold names that are resolved with the user id when they are used.
        QFile file(attachmentFilePath(kMe, name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return name;
    }
    // Adds a row as the sender has it: upload status none makes it pending for the upload pass,
    // and download status success keeps the download pass away. An empty thumbnail id means there
    // is no thumbnail.
    void addSentRow(const QString &messageId, const QString &attachmentId, std::optional<QString> path, const QString &thumbnailId = {},
                    std::optional<QString> thumbPath = std::nullopt)
    {
        AttachmentMessagesCompanion row = AttachmentMessagesCompanion::insert(
            messageId, QStringLiteral("f.bin"), m_key, m_key, QStringLiteral("application/octet-stream"), attachmentId, thumbnailId, false,
            true, AttachmentMessageStatus::none, AttachmentMessageStatus::success);
        row.path = path;
        row.thumbPath = thumbPath;
        runSync(m_session.database->insert(row));
    }
    // The mirror image of a sent row: upload is already success and download is none, so the
    // download pass picks it up. No path is set, since the download writes it.
    void addReceivedRow(const QString &messageId, const QString &filename, const QString &attachmentId, const QString &thumbnailId = {})
    {
        runSync(m_session.database->insert(
            AttachmentMessagesCompanion::insert(messageId, filename, m_key, m_key, QStringLiteral("image/png"), attachmentId, thumbnailId,
                                                false, false, AttachmentMessageStatus::success, AttachmentMessageStatus::none)));
    }
    // Queries the database afresh on each call, so it can be polled inside waitFor to watch a
    // status change.
    AttachmentMessage row(const QString &messageId)
    {
        return runSync(m_session.database->getSingle<AttachmentMessage>(
            Query(QStringLiteral("SELECT * FROM attachment_message WHERE message_id = ?"), messageId)));
    }
    QJsonArray blobs() { return server().control("GET", QStringLiteral("blobs")).value(QStringLiteral("blobs")).toArray(); }
    // Counts transfers to and from the blob store, as opposed to the GraphQL calls that ask for an
    // address.
    int blobRequests()
    {
        int count = 0;
        for (const auto &entry : server().requestLog())
            count += entry.toObject().value(QStringLiteral("kind")).toString() == QLatin1String("blob") ? 1 : 0;
        return count;
    }

    // The peer uploads `plain` encrypted under our key, as its own device would; answers the blob id.
    QString peerUploads(const QString &attachmentId, const QByteArray &plain)
    {
        // The token is minted for the peer's device, so the server sees this upload as coming from
        // the peer and not from the signed-in user.
        const QString token = server().mintTokens(kPeer, kPeerDevice).value(QStringLiteral("accessToken")).toString();
        auto client =
            createGraphQLClient(server().graphqlUrl(), server().realtimeUrl(), test::fixedToken(QStringLiteral("Bearer ") + token));
        Options$Mutation$BlobUploadUrlMutation options(
            Variables$Mutation$BlobUploadUrlMutation(Enum$BlobType::MESSAGE_attachment, kConversation, attachmentId));
        const auto data = dataOrThrow(runSync(mutate$BlobUploadUrlMutation(client, options)));
        const QString blobPath = m_dir.filePath(QStringLiteral("peer-blob"));
        QFile file(blobPath);
        file.open(QIODevice::WriteOnly);
        // Encrypted with the same key that the rows carry, which is what lets the repository
        // decrypt the download.
        file.write(encryptBlob(plain, bytesFromBase64(m_key)));
        file.close();
        QNetworkAccessManager network;
        // Permits a body of 1 to 104857600 bytes, that is 100 MiB.
        const QList<QPair<QByteArray, QByteArray>> headers = {{"x-goog-content-length-range", "1,104857600"}};
        // The transfer returns the HTTP status, so a value below 300 means the store took the
        // blob.
        EXPECT_LT(runSync(putBlobFile(&network, QUrl(data->blobUploadUrl().url()), blobPath, headers)), 300);
        return data->blobUploadUrl().blobId();
    }
    // Inserting this row is what lets a waiting fetch go on: it tells which blob id belongs to the
    // attachment id.
    void addBlobRow(const QString &attachmentId, const QString &blobId)
    {
        runSync(m_session.database->insert(
            AttachmentBlobsCompanion::insert(QStringLiteral("row-") + attachmentId, kConversation, attachmentId, blobId)));
    }
    // Works out the expected name independently of the repository: for message m1 and file a1 it
    // is the SHA-256 of "c1-m1-a1" in hex, followed by the extension. The message id is part of
    // the hash, so one file id in two messages gives two names.
    static QString storageName(const QString &messageId, const QString &fileId, const QString &extension)
    {
        return QString::fromLatin1(
                   QCryptographicHash::hash((kConversation + QLatin1Char('-') + messageId + QLatin1Char('-') + fileId).toUtf8(),
                                            QCryptographicHash::Sha256)
                       .toHex())
               + extension;
    }

    bool m_online = true;
    // One key serves as both file key and thumbnail key in the rows, and peerUploads encrypts with
    // it as well.
    const QString m_key = generateAesKeyBase64();
    std::shared_ptr<AttachmentRepositoryImpl> m_repository;
};

// One row's failure (missing file, refused address, a file too large for the store) marks or
// keeps that row as it should and never stops the rows after it.
TEST_F(AttachmentRepositoryTest, UploadPassGoesOnPastFailingRowsAndMarksEachRow)
{
    for (const char *id : {"m-missing", "m-ok", "m-big", "m-none"})
        addMessage(QString::fromLatin1(id), kMe);
    // No file is written under this name. The row is expected to stay pending rather than fail.
    addSentRow(QStringLiteral("m-missing"), QStringLiteral("a-missing"), QStringLiteral("not-there.bin"));
    const QByteArray file = patternBytes(70000, 1);
    addSentRow(QStringLiteral("m-ok"), QStringLiteral("a-ok"), storeFile(QStringLiteral("ok.bin"), file), QStringLiteral("t-ok"),
               storeFile(QStringLiteral("ok-thumb.jpg"), patternBytes(500, 2)));
    {
        QFile big(attachmentFilePath(kMe, QStringLiteral("big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // One byte over the limit, reached by resizing so that the test need not write the
        // content.
        ASSERT_TRUE(big.resize(kMaxBlobPlaintextSize + 1));
    }
    addSentRow(QStringLiteral("m-big"), QStringLiteral("a-big"), QStringLiteral("big.bin"));
    // With neither a file nor a thumbnail path there is nothing to send, and the row is expected
    // to end as success.
    addSentRow(QStringLiteral("m-none"), QStringLiteral("a-none"), std::nullopt, QStringLiteral("t-none"), std::nullopt);
    addSentRow(QStringLiteral("m-orphan"), QStringLiteral("a-orphan"), storeFile(QStringLiteral("orphan.bin"), file)); // no message row

    runSync(m_repository->processPendingUploads());

    EXPECT_EQ(row(QStringLiteral("m-missing")).uploadStatus, AttachmentMessageStatus::none);
    EXPECT_EQ(row(QStringLiteral("m-ok")).uploadStatus, AttachmentMessageStatus::success);
    EXPECT_EQ(row(QStringLiteral("m-big")).uploadStatus, AttachmentMessageStatus::failed);
    EXPECT_EQ(row(QStringLiteral("m-none")).uploadStatus, AttachmentMessageStatus::success);
    // A row without its message is left pending although its file exists.
    EXPECT_EQ(row(QStringLiteral("m-orphan")).uploadStatus, AttachmentMessageStatus::none);
    QStringList uploaded;
    for (const auto &blob : blobs())
        uploaded << blob.toObject().value(QStringLiteral("attachmentId")).toString();
    // Sorted because the order in which the server lists the blobs is not part of the check.
    uploaded.sort();
    EXPECT_EQ(uploaded, (QStringList{QStringLiteral("a-ok"), QStringLiteral("t-ok")}));
    // One address for the main file and one for its thumbnail: the missing, oversized, pathless
    // and orphaned rows are settled without asking the server.
    EXPECT_EQ(answered(QStringLiteral("BlobUploadUrlMutation")), 2);
    // No blob file is left behind in the support directory.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QStringList{QStringLiteral("*.blob*")}, QDir::Files), QStringList());
    // The other device hears of both blobs.
    int announced = 0;
    // The queue can hold other kinds of events, so they are filtered by type before counting.
    for (const auto &event : server().state().value(QStringLiteral("queues")).toObject().value(kPeerDevice).toArray())
        announced += event.toObject().value(QStringLiteral("type")).toString() == QLatin1String("MESSAGE_attachmentUploaded") ? 1 : 0;
    EXPECT_EQ(announced, 2);

    // An upload address the client may not use (plain http away from this machine), or one the
    // store refuses (status 403): the row ends failed.
    addMessage(QStringLiteral("m-far"), kMe);
    addSentRow(QStringLiteral("m-far"), QStringLiteral("a-far"), storeFile(QStringLiteral("far.bin"), file));
    QJsonObject far{{"blobUploadUrl", QJsonObject{{"url", "http://192.0.2.1/blobs/x"}, {"thumbnailUrl", QJsonValue()}, {"blobId", "x"}}}};
    // Replaces one answer only. The pending m-missing row is tried in the same pass but asks for
    // no address, so the prepared answer goes to m-far.
    server().respondNext(QStringLiteral("BlobUploadUrlMutation"), 1, far);
    // Cleared here and not again before the blob request count below, which therefore covers both
    // the m-far and the m-403 pass.
    server().clearRequestLog();
    runSync(m_repository->processPendingUploads());
    EXPECT_EQ(row(QStringLiteral("m-far")).uploadStatus, AttachmentMessageStatus::failed);
    EXPECT_EQ(row(QStringLiteral("m-missing")).uploadStatus, AttachmentMessageStatus::none);

    addMessage(QStringLiteral("m-403"), kMe);
    addSentRow(QStringLiteral("m-403"), QStringLiteral("a-403"), storeFile(QStringLiteral("f403.bin"), file));
    // This address is on the test server itself, so the client accepts it and the refusal comes
    // from the store, because of the signature.
    QJsonObject refused{
        {"blobUploadUrl", QJsonObject{{"url", server().baseUrl().toString() + QStringLiteral("/blobs/x?op=put&expires=1&sig=0")},
                                      {"thumbnailUrl", QJsonValue()},
                                      {"blobId", "x"}}}};
    server().respondNext(QStringLiteral("BlobUploadUrlMutation"), 1, refused);
    runSync(m_repository->processPendingUploads());
    EXPECT_EQ(row(QStringLiteral("m-403")).uploadStatus, AttachmentMessageStatus::failed);
    // The one request belongs to m-403: the address for m-far was turned down by the client before
    // a transfer began.
    EXPECT_EQ(blobRequests(), 1);

    // Offline: nothing is read or sent.
    m_online = false;
    server().clearRequestLog();
    runSync(m_repository->processPendingUploads());
    EXPECT_EQ(answered(QStringLiteral("BlobUploadUrlMutation")), 0);
}

// A received attachment: the pass starts the fetch, which waits for the blob row, downloads the
// main file and the thumbnail (named by hash, the main file's extension), and marks the row.
TEST_F(AttachmentRepositoryTest, DownloadWaitsForTheBlobRowThenStoresBothFilesUnderTheirStorageNames)
{
    addMessage(QStringLiteral("m1"), kPeer);
    // Two dots and capitals: the extension is taken from the last dot and keeps its case, giving
    // ".PNG".
    addReceivedRow(QStringLiteral("m1"), QStringLiteral("photo.final.PNG"), QStringLiteral("a1"), QStringLiteral("t1"));
    const QByteArray main = patternBytes(300000, 3);
    const QByteArray thumb = patternBytes(1000, 4);
    // The peer uploads first, so the blobs exist on the server and the missing blob rows are the
    // one thing the fetch has to wait for.
    const QString mainBlob = peerUploads(QStringLiteral("a1"), main);
    const QString thumbBlob = peerUploads(QStringLiteral("t1"), thumb);

    // Returns while the fetch is still under way; the row is therefore polled below instead of
    // being read at once.
    runSync(m_repository->processPendingDownloads());
    // The fetch waits: no blob row yet.
    settle(200);
    // Loading shows that the fetch has claimed the row. A row still at none would mean it had not
    // started, and the wait would prove nothing.
    EXPECT_EQ(row(QStringLiteral("m1")).downloadStatus, AttachmentMessageStatus::loading);
    // Main file and thumbnail are separate blobs with ids of their own, so each needs a row.
    addBlobRow(QStringLiteral("a1"), mainBlob);
    addBlobRow(QStringLiteral("t1"), thumbBlob);
    ASSERT_TRUE(waitFor([&] { return row(QStringLiteral("m1")).downloadStatus == AttachmentMessageStatus::success; }));
    EXPECT_EQ(m_repository->blobWaitCount(), 0u) << "an ended wait is forgotten";

    const AttachmentMessage stored = row(QStringLiteral("m1"));
    EXPECT_EQ(stored.path, storageName(QStringLiteral("m1"), QStringLiteral("a1"), QStringLiteral(".PNG")));
    EXPECT_EQ(stored.thumbPath, storageName(QStringLiteral("m1"), QStringLiteral("t1"), QStringLiteral(".PNG")));
    QFile mainFile(attachmentFilePath(kMe, *stored.path));
    ASSERT_TRUE(mainFile.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(mainFile.readAll() == main);

    // Asked again, nothing is missing: the thumbnail's bytes and the main file's path, no download.
    server().clearRequestLog();
    // Only the status is set in this update, so the stored paths stay. The row looks pending again
    // while both files are there, and the answer has to come from the files.
    AttachmentMessagesCompanion none;
    none.downloadStatus = AttachmentMessageStatus::none;
    runSync(m_session.database->update(none, Query(QStringLiteral("message_id = ?"), QStringLiteral("m1"))));
    std::vector<AttachmentInfo> heard;
    const std::optional<AttachmentInfo> last =
        runSync(m_repository->getAttachment(kConversation, QStringLiteral("m1"), [&](AttachmentInfo info) { heard.push_back(info); }));
    ASSERT_TRUE(last);
    const auto *data = std::get_if<AttachmentInfoData>(&*last);
    ASSERT_NE(data, nullptr);
    // The bytes handed back are the thumbnail's, while the path names the main file, so a caller
    // can show a preview without loading the large file.
    EXPECT_TRUE(data->bytes == thumb);
    EXPECT_EQ(data->path, *stored.path);
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(blobRequests(), 0);
}

// A fetch waiting for its blob row ends with the sign-in, also when nobody stops the repository,
// so that the sign-out's wait for its tasks never hangs on it.
TEST_F(AttachmentRepositoryTest, AWaitForABlobEndsWithTheSignInsScope)
{
    addMessage(QStringLiteral("m1"), kPeer);
    addReceivedRow(QStringLiteral("m1"), QStringLiteral("photo.png"), QStringLiteral("a1"));
    runSync(m_repository->processPendingDownloads());
    // Waits until the fetch has registered its wait for the blob. Closing the scope earlier could
    // pass without a wait to end.
    ASSERT_TRUE(waitFor([&] { return m_repository->blobWaitCount() == 1; }));
    bool closed = false;
    // Started without being awaited, so the test can go on running events while the scope closes.
    // Scope and flag are parameters because the lambda object is gone after this statement,
    // whereas the coroutine frame keeps its parameters.
    auto closing = [](std::shared_ptr<TaskScope> scope, bool *done) -> QCoro::Task<> {
        co_await scope->close();
        *done = true;
    }(m_session.scope, &closed);
    // The time limit turns a close that hangs into a failed test.
    ASSERT_TRUE(waitFor([&] { return closed; }, 5000)) << "the scope's close waited for the fetch forever";
    EXPECT_EQ(m_repository->blobWaitCount(), 0u);
}

// The store's answers that mean "not now" (408, 429, 5xx) keep the row pending and are tried again
// after a back-off; other refusals fail the row.
TEST_F(AttachmentRepositoryTest, TransientAnswersOfTheStoreKeepTheRowPendingAndAreTriedAgain)
{
    test::FakeHttpServer store;
    int status = 200;
    // Reads the status by reference at each request, so one server can play every row of the
    // table.
    store.setHandler([&status](const test::FakeHttpServer::Request &) {
        test::FakeHttpServer::Response response;
        response.status = status;
        return response;
    });
    // Prepares a single address answer that leads to the fake store. It has to be called again
    // before each pass meant to reach that store, since later requests get the test server's own
    // address.
    const auto pointToStore = [&] {
        server().respondNext(QStringLiteral("BlobUploadUrlMutation"), 1,
                             QJsonObject{{"blobUploadUrl", QJsonObject{{"url", store.url(QStringLiteral("/blobs/x")).toString()},
                                                                       {"thumbnailUrl", QJsonValue()},
                                                                       {"blobId", "x"}}}});
    };
    const QByteArray file = patternBytes(5000, 1);
    struct Row {
        int status;
        AttachmentMessageStatus outcome;
    };
    // Too large (413) counts as final because sending the same file again cannot help, while a
    // timeout (408) or too many requests (429) may pass with time.
    const Row rows[] = {{408, AttachmentMessageStatus::none},   {429, AttachmentMessageStatus::none},
                        {500, AttachmentMessageStatus::none},   {503, AttachmentMessageStatus::none},
                        {400, AttachmentMessageStatus::failed}, {403, AttachmentMessageStatus::failed},
                        {404, AttachmentMessageStatus::failed}, {413, AttachmentMessageStatus::failed}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        const QString id = QStringLiteral("m-%1").arg(r.status);
        addMessage(id, kMe);
        addSentRow(id, QStringLiteral("a-%1").arg(r.status), storeFile(id + QStringLiteral(".bin"), file));
        status = r.status;
        pointToStore();
        runSync(m_repository->processPendingUploads());
        EXPECT_EQ(row(id).uploadStatus, r.outcome);
        // A row still pending would be taken up by the next pass and could use up the address
        // answer prepared for the next case.
        if (r.outcome == AttachmentMessageStatus::none) {
            // Out of the way of the next rows.
            AttachmentMessagesCompanion done;
            done.uploadStatus = AttachmentMessageStatus::success;
            runSync(m_session.database->update(done, Query(QStringLiteral("message_id = ?"), id)));
        }
    }

    // While the listener runs, a row the store did not take is tried again after the back-off.
    m_repository->stop();
    // Time moves only when the test advances it, so the back-off can be checked to the millisecond
    // without real waiting. The earlier repository is stopped first, so that two of them do not
    // work on the same rows.
    ManualClock clock;
    AttachmentRepositoryImpl::Options options;
    options.isNetworkAvailable = [] { return true; };
    options.clock = &clock;
    m_repository = std::make_shared<AttachmentRepositoryImpl>(m_session, options);
    addMessage(QStringLiteral("m-later"), kMe);
    status = 503;
    // Prepared before the listener starts, because the first try may follow at once.
    pointToStore();
    server().clearRequestLog();
    addSentRow(QStringLiteral("m-later"), QStringLiteral("a-later"), storeFile(QStringLiteral("later.bin"), file));
    m_repository->startListeners();
    // Both conditions are needed: the address request is logged while the upload is still going
    // on, and the outcome is known only when the pass has ended.
    ASSERT_TRUE(waitFor([&] { return answered(QStringLiteral("BlobUploadUrlMutation")) == 1 && !m_repository->isUploading(); }));
    // Gives the repository time to set its retry on the clock; advancing before that would move
    // time past nothing.
    settle(100);
    EXPECT_EQ(row(QStringLiteral("m-later")).uploadStatus, AttachmentMessageStatus::none);
    // Stops one millisecond short of the delay, so a retry that comes too early shows up as a
    // second address request.
    clock.advance(AttachmentRepositoryImpl::kFirstUploadRetryDelay - std::chrono::milliseconds(1));
    settle(100);
    EXPECT_EQ(answered(QStringLiteral("BlobUploadUrlMutation")), 1) << "no second try before the back-off";
    // Completes the delay exactly. The prepared answer was used by the first try.
    clock.advance(std::chrono::milliseconds(1));
    // The second try gets the local store's own address, which takes it.
    ASSERT_TRUE(waitFor([&] { return row(QStringLiteral("m-later")).uploadStatus == AttachmentMessageStatus::success; }));
    EXPECT_EQ(answered(QStringLiteral("BlobUploadUrlMutation")), 2);
    // Stopped while the local clock still exists, as the repository was given a pointer to it.
    m_repository->stop();
}

// A blob whose stored bytes changed, and one the server does not know: each row ends failed, no
// file sits under its storage name, and a later pass leaves failed rows alone.
TEST_F(AttachmentRepositoryTest, AFailedDownloadMarksTheRowFailedLeavesNoFileAndIsNotRetried)
{
    addMessage(QStringLiteral("m-flip"), kPeer);
    addMessage(QStringLiteral("m-gone"), kPeer);
    addReceivedRow(QStringLiteral("m-flip"), QStringLiteral("doc.pdf"), QStringLiteral("a-flip"));
    addReceivedRow(QStringLiteral("m-gone"), QStringLiteral("doc.pdf"), QStringLiteral("a-gone"));
    const QString flipBlob = peerUploads(QStringLiteral("a-flip"), patternBytes(100000, 5));
    // The blob is changed after a good upload, so address and transfer both succeed and the damage
    // comes to light in decryption.
    server().control("POST", QStringLiteral("blobs/flip"), QJsonObject{{"blobId", flipBlob}, {"offset", 5000}});
    addBlobRow(QStringLiteral("a-flip"), flipBlob);
    // The blob row is present, so this fetch does not wait; it goes on to the server with an id
    // that is unknown there.
    addBlobRow(QStringLiteral("a-gone"), QStringLiteral("no-such-blob"));

    std::vector<AttachmentInfo> heard;
    // Unlike the pass, this call is awaited to the end of the download, so its result and the row
    // can be checked without polling.
    const auto last =
        runSync(m_repository->getAttachment(kConversation, QStringLiteral("m-flip"), [&](AttachmentInfo info) { heard.push_back(info); }));
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<AttachmentInfoFailed>(*last));
    // The callback hears of the start first, before the failure that the call returns.
    EXPECT_TRUE(std::holds_alternative<AttachmentInfoLoading>(heard.front()));
    runSync(m_repository->getAttachment(kConversation, QStringLiteral("m-gone")));
    for (const char *id : {"m-flip", "m-gone"}) {
        const AttachmentMessage failed = row(QString::fromLatin1(id));
        EXPECT_EQ(failed.downloadStatus, AttachmentMessageStatus::failed) << id;
        EXPECT_FALSE(failed.path) << id;
    }
    const QString flipName = storageName(QStringLiteral("m-flip"), QStringLiteral("a-flip"), QStringLiteral(".pdf"));
    // Wildcards on both sides also catch a partial file that carries the storage name with
    // something added before or after it.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QStringList{QLatin1Char('*') + flipName + QLatin1Char('*')}, QDir::Files), QStringList());

    server().clearRequestLog();
    runSync(m_repository->processPendingDownloads());
    settle(100);
    // An address request would be the first sign of a retry, so none in the log means the pass
    // skipped both failed rows.
    EXPECT_EQ(answered(QStringLiteral("BlobDownloadUrlMutation")), 0);
    // An unknown message gives a failed info: the call does not throw, and the optional it returns
    // holds a value.
    EXPECT_TRUE(std::holds_alternative<AttachmentInfoFailed>(
        *runSync(m_repository->getAttachment(kConversation, QStringLiteral("missing-message")))));
}

} // namespace
} // namespace tolvic
