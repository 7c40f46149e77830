/*
 * Sends attachments through the message repository and runs upload passes of the attachment
 * repository, then checks what is left on disk in a temporary support directory. The first test
 * reads the stored names back from the attachment_message row and inspects the files they resolve
 * to. The second plants leftover upload files and drives one pass and one listener start to see
 * which of them disappear. Both rely on the fixture having pointed the application at the
 * temporary directory before a path is built.
 */
#include "message_fixture.h"

#include "backend/repository/attachments/attachment_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/util/attachment_storage.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace tolvic {
namespace {

using test::MessageWorld;
using test::runSync;

// Mask of the rights of group and others: a 0600 file ANDed with it gives the empty set, while
// 0644 would leave two read bits.
constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                             | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// The file is closed before the path is returned, so its bytes are flushed for whoever opens it
// next. An existing file is truncated, and a deleted one is created again.
QString writeFile(const QString &path, const QByteArray &bytes = "bytes")
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    file.close();
    return path;
}

class AttachmentFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before a test calls attachmentFilePath, which resolves names inside the
        // configured directory.
        test::configureApplication(world.dir.path());
        world.addUser(QStringLiteral("bo"), {QStringLiteral("b1")});
        world.addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {MessageWorld::kMe, QStringLiteral("bo")});
    }

    MessageWorld world;
    // Picked files get a directory of their own, so the folder check on the support directory sees
    // nothing the test put there itself.
    QTemporaryDir source;
};

// What the sender keeps of an attachment is the user's alone (0600), whatever rights the picked
// file had, and its stored name takes only a plain extension from the names it was given.
TEST_F(AttachmentFilesTest, TheSendersCopiesArePrivateAndNamedOnlyFromPlainExtensions)
{
    auto repository = std::make_shared<MessageRepositoryImpl>(world.session, world.clock);
    // The thumbnail's folder has a dot in its name: a search for the last dot in the whole path
    // would take ".d/thumb" as the extension.
    ASSERT_TRUE(QDir().mkpath(source.filePath(QStringLiteral("pictures.d"))));
    struct Case {
        FileAttachmentType type;
        // The name given to the repository, kept apart from the name on disk, because "../../x"
        // could not be created inside the source directory.
        const char *filename;
        const char *file;
        const char *thumb;
        const char *extension;
    };
    // In "a.txt\n" the newline belongs to the extension, so the whole extension is dropped rather
    // than trimmed to ".txt". In the backslash case the last dot sits in "y.d", ahead of a
    // separator, and gives none either.
    const Case cases[] = {
        {FileAttachmentType::image, "photo.jpg", "photo.jpg", "pictures.d/thumb", ".jpg"},
        {FileAttachmentType::audio, "voice.m4a", "voice.m4a", nullptr, ".m4a"},
        {FileAttachmentType::document, "../../x", "x", nullptr, ""},
        {FileAttachmentType::document, "a.txt\n", "a.txt", nullptr, ""},
        {FileAttachmentType::document, "..\\..\\y.d\\z", "z", nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filename);
        const QString file = writeFile(source.filePath(QString::fromUtf8(c.file)));
        // The picked file is made 0644, so a copy that took over its rights would fail the kOthers
        // check below.
        ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                    | QFileDevice::ReadOther));
        std::optional<QString> thumb;
        if (c.thumb)
            thumb = writeFile(source.filePath(QString::fromUtf8(c.thumb)));
        runSync(repository->sendAttachmentMessage(QStringLiteral("c1"), FileAttachment{QString::fromUtf8(c.filename), file, thumb, c.type},
                                                  std::nullopt, MessageChannel::tolvicOff));
        // The row keeps the filename exactly as given, and the cases use different filenames, so
        // front() is the row just sent.
        const auto row =
            world.rows(Query(QStringLiteral("SELECT * FROM attachment_message WHERE filename = ?"), QString::fromUtf8(c.filename))).front();
        QStringList names{row.toText(QStringLiteral("path"))};
        if (c.thumb)
            names << row.toText(QStringLiteral("thumb_path"));
        for (const QString &name : names) {
            // The anchored pattern must cover the whole name: 64 hex digits, then at most one dot
            // with 1 to 16 ASCII letters or digits. A separator or a trailing newline cannot
            // match.
            EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}(\\.[A-Za-z0-9]{1,16})?")))
                            .match(name)
                            .hasMatch())
                << name.toStdString();
            const QFileInfo stored(attachmentFilePath(MessageWorld::kMe, name));
            EXPECT_EQ(stored.absolutePath(), QFileInfo(world.dir.path()).absoluteFilePath()) << "stored directly in the support directory";
            EXPECT_TRUE(stored.isFile());
            EXPECT_EQ(stored.permissions() & kOthers, QFileDevice::Permissions()) << name.toStdString();
        }
        const qsizetype dot = names.front().indexOf(QLatin1Char('.'));
        // Without the test for -1, mid(-1) would return the whole name instead of an empty
        // extension.
        EXPECT_EQ(dot < 0 ? QString() : names.front().mid(dot), QString::fromLatin1(c.extension));
        if (c.thumb)
            EXPECT_FALSE(names.back().contains(QLatin1Char('.'))) << "the thumbnail's folder name gives no extension";
    }
    // Nothing but the stored files appeared in the support directory (no folder, nothing above it).
    for (const QFileInfo &entry : QDir(world.dir.path()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        ADD_FAILURE() << "unexpected folder " << entry.fileName().toStdString();
}

// A process killed during an upload leaves its encrypted blob file behind: the next start of the
// upload listener removes it, and so does every upload pass. Other files stay.
TEST_F(AttachmentFilesTest, StaleUploadBlobsAreRemovedAtStartAndAfterEachPass)
{
    bool online = true;
    AttachmentRepositoryImpl::Options options;
    // Captured by reference, so the test can take the network away later without building a new
    // repository.
    options.isNetworkAvailable = [&online] { return online; };
    auto repository = std::make_shared<AttachmentRepositoryImpl>(world.session, options);
    const QString stale = writeFile(attachmentFilePath(MessageWorld::kMe, QStringLiteral("upload-Ab3xZ9.blob")), QByteArray(4096, 'x'));
    // Three near misses: a name without the upload prefix, one that goes on after ".blob", and a
    // matching name that belongs to another user.
    const QStringList kept{writeFile(attachmentFilePath(MessageWorld::kMe, QStringLiteral("photo.jpg"))),
                           writeFile(attachmentFilePath(MessageWorld::kMe, QStringLiteral("upload-notes.blob.txt"))),
                           writeFile(attachmentFilePath(QStringLiteral("someone-else"), QStringLiteral("upload-Qw12er.blob")))};

    // This test adds no attachment row, so the removal cannot depend on an upload taking place.
    runSync(repository->processPendingUploads());
    EXPECT_FALSE(QFileInfo::exists(stale)) << "left after a pass";

    // At start, even while the network is away and no pass runs.
    online = false;
    // The pass has just deleted this file, so it is put back for the listener to find.
    writeFile(stale);
    repository->startListeners();
    EXPECT_TRUE(test::processEventsUntil([&] { return !QFileInfo::exists(stale); }, 5000)) << "left after the listener started";
    repository->stop();
    for (const QString &file : kept)
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
}

} // namespace
} // namespace tolvic
