// The copies another application is given of a stored file: named as the sender named it (its
// last part only), private to the owner, made once per stored file and gone after a day unused.
#include "backend/platform/external_open_copies.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace tolvic;

namespace {

// True when the file opened and took all the bytes. Opening for writing empties an existing file
// first, which a test below uses to cut a copy short.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// An unreadable file gives the same empty result as an empty one, so the tests compare with
// content that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets access and modification time alike, in whole seconds, so that a file can look days old
// without waiting.
bool setModified(const QString &path, const QDateTime &when)
{
    const struct timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The mask drops the file type and keeps the permission bits, so a regular file's 0100600 becomes
// 0600. Failure gives -1, which equals no mode.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

TEST(ExternalOpenCopies, NamesAreTheLastPartWithoutWhatFileSystemsOrTerminalsRefuse)
{
    const QString longStem(300, QLatin1Char('a'));
    const struct {
        QString given;
        QString expected;
    } cases[] = {
        {QStringLiteral("Report Q3.docx"), QStringLiteral("Report Q3.docx")},
        {QStringLiteral("../../x.docx"), QStringLiteral("x.docx")},
        {QStringLiteral("..\\..\\windows\\x.docx"), QStringLiteral("x.docx")},
        {QStringLiteral("/etc/passwd.txt"), QStringLiteral("passwd.txt")},
        {QStringLiteral(".hidden.txt"), QStringLiteral("hidden.txt")},
        {QStringLiteral("a\nb\tc.txt"), QStringLiteral("a_b_c.txt")},
        {QStringLiteral("what?<is>:this|\"*.pdf"), QStringLiteral("what__is__this___.pdf")},
        {QStringLiteral("evil\u202Etxt.exe"), QStringLiteral("evil_txt.exe")},
        {QStringLiteral("  spaced.txt  "), QStringLiteral("spaced.txt")},
        {QStringLiteral("Übersicht €.xlsx"), QStringLiteral("Übersicht €.xlsx")},
        {QStringLiteral(".."), QString()},
        {QStringLiteral("docs/"), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExternalOpenCopies::sanitisedName(c.given), c.expected) << qPrintable(c.given);

    // Cut to 255 bytes of UTF-8, whole characters, the extension kept.
    const QString cut = ExternalOpenCopies::sanitisedName(longStem + QStringLiteral(".docx"));
    // The extension takes 5 of the 255 bytes, so 250 of the 300 letters remain.
    EXPECT_EQ(cut.toUtf8().size(), 255);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("a.docx")));
    const QString wide = ExternalOpenCopies::sanitisedName(QString(200, QChar(0x00E9)) + QStringLiteral(".txt"));
    // With two bytes per é and 4 for the extension, 251 bytes are left, room for 125 whole
    // characters. That makes 254 bytes, hence a limit here and not an exact size.
    EXPECT_LE(wide.toUtf8().size(), 255);
    EXPECT_TRUE(wide.endsWith(QStringLiteral("\u00E9.txt")));
    // Half a character would be decoded as a replacement character, and the round trip would no
    // longer give the same string.
    EXPECT_EQ(QString::fromUtf8(wide.toUtf8()), wide) << "no character cut in half";
}

// Gives each test a temporary folder of its own with one stored file in it, whose name differs
// from the names the copies are asked to carry.
class ExternalOpenCopiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(support.isValid());
        stored = support.filePath(QStringLiteral("prod-user1-LOCAL-5f0c-ab12.docx"));
        ASSERT_TRUE(writeFile(stored, "the document"));
    }

    QTemporaryDir support;
    QString stored;
};

TEST_F(ExternalOpenCopiesTest, ACopyCarriesTheGivenNameInAPrivateFolderOfTheProgramsOwn)
{
    QString error;
    const QString copy = ExternalOpenCopies::place(support.path(), stored, QStringLiteral("../Quarterly report.docx"), &error);
    ASSERT_FALSE(copy.isEmpty()) << qPrintable(error);
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("Quarterly report.docx"));
    // The given name starts with "../", so this also shows that it cannot lead out of the copies'
    // folder.
    EXPECT_TRUE(copy.startsWith(ExternalOpenCopies::folder(support.path()) + QLatin1Char('/'))) << qPrintable(copy);
    EXPECT_EQ(readFile(copy), QByteArray("the document"));
    EXPECT_EQ(modeOf(copy), 0600);
    // The copy's own folder and the one above it are both closed to other users, so not even the
    // file names can be listed by them.
    EXPECT_EQ(modeOf(QFileInfo(copy).absolutePath()), 0700);
    EXPECT_EQ(modeOf(ExternalOpenCopies::folder(support.path())), 0700);
    EXPECT_EQ(readFile(stored), QByteArray("the document")) << "the stored file stays as it was";

    // Opened again: the same copy. Another stored file of the same name: a copy of its own.
    EXPECT_EQ(ExternalOpenCopies::place(support.path(), stored, QStringLiteral("Quarterly report.docx")), copy);
    const QString other = support.filePath(QStringLiteral("prod-user1-LOCAL-77aa-cd34.docx"));
    ASSERT_TRUE(writeFile(other, "another document"));
    // Both stored files ask for the same name. If copies were told apart by name alone, the second
    // document would replace the first or be taken for it.
    const QString otherCopy = ExternalOpenCopies::place(support.path(), other, QStringLiteral("Quarterly report.docx"));
    ASSERT_FALSE(otherCopy.isEmpty());
    EXPECT_NE(otherCopy, copy);
    EXPECT_EQ(readFile(otherCopy), QByteArray("another document"));
    EXPECT_EQ(readFile(copy), QByteArray("the document"));
}

TEST_F(ExternalOpenCopiesTest, AStaleOrWidenedCopyIsReplacedOrNarrowed)
{
    const QString copy = ExternalOpenCopies::place(support.path(), stored, QStringLiteral("a.txt"));
    ASSERT_FALSE(copy.isEmpty());
    // Widened by someone: narrowed again when handed over.
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0644), 0);
    // The path is the same as before, so an existing copy is reused, but its mode is set again on
    // each handover.
    EXPECT_EQ(ExternalOpenCopies::place(support.path(), stored, QStringLiteral("a.txt")), copy);
    EXPECT_EQ(modeOf(copy), 0600);
    // Cut short (a copy that was broken off): made again.
    ASSERT_TRUE(writeFile(copy, "the"));
    // The copy now holds 3 bytes against the 12 of the stored file. That it exists is not enough
    // for it to be reused.
    EXPECT_EQ(ExternalOpenCopies::place(support.path(), stored, QStringLiteral("a.txt")), copy);
    EXPECT_EQ(readFile(copy), QByteArray("the document"));
    EXPECT_EQ(modeOf(copy), 0600);
}

TEST_F(ExternalOpenCopiesTest, NothingIsCopiedForANameThatLeavesNothingOrAMissingFile)
{
    QString error;
    EXPECT_TRUE(ExternalOpenCopies::place(support.path(), stored, QStringLiteral("../.."), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    // Cleared so that the check below sees the message of the second failure and not the one left
    // from the first.
    error.clear();
    EXPECT_TRUE(ExternalOpenCopies::place(support.path(), support.filePath(QStringLiteral("gone.txt")), QStringLiteral("gone.txt"), &error)
                    .isEmpty());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(ExternalOpenCopies::folder(support.path()) + QStringLiteral("/gone.txt")));
}

TEST_F(ExternalOpenCopiesTest, CopiesUnusedForADayGoWhenTheNextIsMade)
{
    const QString old = ExternalOpenCopies::place(support.path(), stored, QStringLiteral("old.txt"));
    ASSERT_FALSE(old.isEmpty());
    const QDateTime twoDaysAgo = QDateTime::currentDateTimeUtc().addDays(-2);
    const QString oldFolder = QFileInfo(old).absolutePath();
    // Both the copy and its folder are set back, because a fresh time on either could make the
    // copy count as recently used.
    ASSERT_TRUE(setModified(old, twoDaysAgo) && setModified(oldFolder, twoDaysAgo));
    const QString recentStored = support.filePath(QStringLiteral("prod-user1-LOCAL-recent.txt"));
    ASSERT_TRUE(writeFile(recentStored, "recent"));
    // Placing this copy is what triggers the removal; nothing calls the cleanup directly up to
    // this point.
    const QString recent = ExternalOpenCopies::place(support.path(), recentStored, QStringLiteral("recent.txt"));
    ASSERT_FALSE(recent.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(oldFolder)) << "a copy unused for two days is gone";
    EXPECT_TRUE(QFileInfo::exists(recent));
    EXPECT_TRUE(QFileInfo::exists(stored)) << "stored files are never touched";

    // Handed over again within the day, a copy stays.
    ExternalOpenCopies::removeOlderThan(support.path(), QDateTime::currentDateTimeUtc().addSecs(-3600));
    // The limit passed above lies an hour back and this copy was made moments ago, so it is newer
    // than the limit and must survive.
    EXPECT_TRUE(QFileInfo::exists(recent));
}

} // namespace
