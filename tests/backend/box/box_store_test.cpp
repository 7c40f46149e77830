/*
 * Exercises BoxStore and Box against real files in a temporary directory. A box file is a log of
 * frames: puts and deletions append, and the last frame of a key wins. The tests prepare or damage
 * files by hand, open the box, then compare its contents and the file's bytes with frames built by
 * FrameCodec. They cover recovery, which cuts a damaged tail, compaction, which rewrites the live
 * frames once enough obsolete ones pile up, and the lock that keeps a second opener out. To see
 * what really reached the disk, a test closes the box and opens it again.
 */
#include "backend/box/box.h"
#include "backend/box/box_exception.h"
#include "backend/box/box_store.h"
#include "backend/box/frame_codec.h"
#include "support/file_modes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvic {
namespace {

// Takes ints so that bytes above 0x7f can be listed in braces without a narrowing error; each is
// cast to char here.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

// A file that cannot be opened reads as empty, so a missing file and an empty one compare equal.
// Tests that care about the difference ask QFile::exists().
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces the whole content. The ASSERT macros need a function returning void, and a failure
// leaves only this helper: the calling test runs on, marked as failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// An absent key gives nullopt. Tests use containsKey() and isNone() to tell an absent key from a
// stored none value.
std::optional<QString> textOf(const Box &box, const QString &key)
{
    const auto value = box.get(key);
    return value ? value->toText() : std::nullopt;
}

// Gives each test its own directory and store. Members are destroyed in reverse order, so the
// store goes before the directory its files are in, and TearDown() has closed the boxes even
// earlier.
class BoxStoreTest : public ::testing::Test {
protected:
    QString dir() const { return m_dir.path(); }
    QString boxPath(const QString &name = QStringLiteral("prefs")) const { return Box::boxFilePath(dir(), name); }

    // Opens the box, or returns the one already open under that name. To load from disk again, the
    // test has to close the box first.
    std::shared_ptr<Box> open(const QString &name = QStringLiteral("prefs"))
    {
        m_store.setHomeDirectory(dir());
        return m_store.openBox(name);
    }

    void TearDown() override { m_store.closeAll(); }

    QTemporaryDir m_dir;
    BoxStore m_store;
};

// Ten frames of different lengths; returns the file's bytes and the end offset of each frame.
std::pair<QByteArray, std::vector<qint64>> tenFrameFile(BoxStoreTest &, const QString &path)
{
    QByteArray bytes;
    std::vector<qint64> ends;
    for (int i = 0; i < 10; ++i) {
        bytes += FrameCodec::encode(QStringLiteral("key%1").arg(i), BoxValue::fromText(QString(i * 3 + 1, QLatin1Char('x'))));
        // The end is exclusive: ends[i] is also where frame i + 1 starts, and bytes.left(ends[i])
        // holds exactly i + 1 whole frames.
        ends.push_back(bytes.size());
    }
    writeFile(path, bytes);
    return {bytes, ends};
}

// Pins the file format byte for byte, so that existing files stay readable. Each step appends and
// leaves earlier bytes alone: the file grows from 17 to 29 to 40 bytes, although the box holds one
// key at most.
TEST_F(BoxStoreTest, TextPutNonePutAndDeleteWriteTheseExactBytes)
{
    auto box = open();
    box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v")));
    const QByteArray textPut =
        bytesOf({0x11, 0x00, 0x00, 0x00, 0x01, 0x01, 0x6b, 0x04, 0x01, 0x00, 0x00, 0x00, 0x76, 0xb0, 0x8a, 0x12, 0x2b});
    EXPECT_EQ(readFile(boxPath()), textPut);

    box->put(QStringLiteral("k"), BoxValue::none());
    const QByteArray nonePut = bytesOf({0x0c, 0x00, 0x00, 0x00, 0x01, 0x01, 0x6b, 0x00, 0x18, 0x75, 0xfa, 0x0d});
    EXPECT_EQ(readFile(boxPath()), textPut + nonePut);
    // A none value keeps the key.
    ASSERT_TRUE(box->containsKey(QStringLiteral("k")));
    EXPECT_TRUE(box->get(QStringLiteral("k"))->isNone());

    box->deleteKey(QStringLiteral("k"));
    const QByteArray deletion = bytesOf({0x0b, 0x00, 0x00, 0x00, 0x01, 0x01, 0x6b, 0x22, 0x68, 0xd2, 0x5d});
    EXPECT_EQ(readFile(boxPath()), textPut + nonePut + deletion);
    EXPECT_FALSE(box->containsKey(QStringLiteral("k")));
}

TEST_F(BoxStoreTest, FilesAreNamedAfterTheLowercasedBoxName)
{
    auto box = open(QStringLiteral("LOCAL-Global_Prefs"));
    EXPECT_EQ(box->name(), QStringLiteral("local-global_prefs"));
    EXPECT_TRUE(QFile::exists(boxPath(QStringLiteral("local-global_prefs"))));
    EXPECT_TRUE(QFile::exists(Box::lockFilePath(dir(), QStringLiteral("local-global_prefs"))));
    // Another spelling of the name is the same open box.
    EXPECT_EQ(m_store.openBox(QStringLiteral("local-GLOBAL_PREFS")), box);
    EXPECT_TRUE(m_store.isBoxOpen(QStringLiteral("LOCAL-GLOBAL_PREFS")));
    // Closing removes the lock file and also takes the box out of the store's open boxes.
    box->close();
    EXPECT_FALSE(QFile::exists(Box::lockFilePath(dir(), QStringLiteral("local-global_prefs"))));
    EXPECT_FALSE(m_store.isBoxOpen(QStringLiteral("local-global_prefs")));
}

TEST_F(BoxStoreTest, HomeDirectoryIsCreatedAndATrailingSeparatorDropped)
{
    const QString home = dir() + QStringLiteral("/a/b/");
    m_store.setHomeDirectory(home);
    EXPECT_EQ(m_store.homeDirectory(), dir() + QStringLiteral("/a/b"));
    auto box = m_store.openBox(QStringLiteral("x"));
    EXPECT_TRUE(QFile::exists(Box::boxFilePath(dir() + QStringLiteral("/a/b"), QStringLiteral("x"))));
}

// Checks the rights of directory and files for a fresh home, for existing files that are too open,
// and for a compaction file that is turned into the box file. Opening has to tighten what it
// finds, not only create new files with narrow rights.
TEST_F(BoxStoreTest, EveryFileOfABoxIsForItsOwnerAlone)
{
    // The usual umask lets group and others read what is created without explicit rights.
    test::ScopedUmask permissive(022);
    const QString name = QStringLiteral("prefs");
    const QByteArray oldFrame = FrameCodec::encode(QStringLiteral("old"), BoxValue::fromText(QStringLiteral("kept")));
    struct Case {
        const char *name;
        std::function<void(const QString &home)> before;
    };
    const std::vector<Case> cases = {
        {"home and its parent missing", [](const QString &) {}},
        {"home and files of an earlier version open to all",
         [&](const QString &home) {
             ASSERT_TRUE(QDir().mkpath(home));
             ASSERT_TRUE(test::setMode(home, 0755));
             writeFile(Box::boxFilePath(home, name), oldFrame);
             ASSERT_TRUE(test::setMode(Box::boxFilePath(home, name), 0644));
             writeFile(Box::lockFilePath(home, name), {});
             ASSERT_TRUE(test::setMode(Box::lockFilePath(home, name), 0666));
         }},
        {"only an interrupted compaction's file",
         [&](const QString &home) {
             ASSERT_TRUE(QDir().mkpath(home));
             ASSERT_TRUE(test::setMode(home, 0775));
             writeFile(Box::compactionFilePath(home, name), oldFrame);
             ASSERT_TRUE(test::setMode(Box::compactionFilePath(home, name), 0644));
         }},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case directory is not created here, so in the first case both it and the support
        // directory below it are missing when the store is given its home.
        const QString home = dir() + QStringLiteral("/case%1/support").arg(index++);
        c.before(home);
        m_store.setHomeDirectory(home);
        auto box = m_store.openBox(name);
        EXPECT_EQ(test::modeOf(home), 0700);
        EXPECT_EQ(test::modeOf(box->boxFilePath()), 0600);
        EXPECT_EQ(test::modeOf(box->lockFilePath()), 0600);
        // Rewriting one key 62 times compacts: the compaction's new file becomes the box file.
        for (int i = 0; i < 62; ++i)
            box->put(QStringLiteral("k"), BoxValue::fromText(QString::number(i)));
        EXPECT_EQ(box->obsoleteFrames(), 0);
        EXPECT_EQ(test::modeOf(box->boxFilePath()), 0600);
        // Releases this case's box before the next case moves the store to another home under the
        // same box name.
        m_store.closeAll();
    }
}

// A directory with mode 01777 is meant for many users, so it must be refused rather than narrowed
// to 0700 as a plain 0755 home is. The refusal comes from openBox(), and it leaves both the mode
// and the content of the directory as they were.
TEST_F(BoxStoreTest, ASharedDirectoryIsNotTakenAsHome)
{
    const QString shared = dir() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(test::setMode(shared, 01777));
    m_store.setHomeDirectory(shared);
    EXPECT_THROW(m_store.openBox(QStringLiteral("prefs")), BoxException);
    EXPECT_EQ(test::modeOf(shared), 01777);
    EXPECT_FALSE(QFile::exists(Box::boxFilePath(shared, QStringLiteral("prefs"))));
}

TEST_F(BoxStoreTest, EmptyFileOpensAsEmptyBox)
{
    writeFile(boxPath(), {});
    auto box = open();
    EXPECT_EQ(box->length(), 0);
    EXPECT_EQ(QFileInfo(boxPath()).size(), 0);
}

TEST_F(BoxStoreTest, ValuesSurviveReopening)
{
    {
        auto box = open();
        box->putAll({{QStringLiteral("b"), BoxValue::fromText(QStringLiteral("2"))},
                     {QStringLiteral("a"), BoxValue::fromText(QStringLiteral("é1"))},
                     {QStringLiteral("c"), BoxValue::none()}});
        box->deleteKey(QStringLiteral("b"));
        box->close();
    }
    auto box = open();
    EXPECT_EQ(textOf(*box, QStringLiteral("a")), QStringLiteral("é1"));
    EXPECT_FALSE(box->containsKey(QStringLiteral("b")));
    ASSERT_TRUE(box->containsKey(QStringLiteral("c")));
    EXPECT_TRUE(box->get(QStringLiteral("c"))->isNone());
    // Counts "a" and "c": a key with a none value is still an entry, while the deleted "b" is not.
    EXPECT_EQ(box->length(), 2);
}

// Plays through a write that stopped at any possible byte. A cut exactly at ends[0] keeps one
// frame; one byte less keeps none and leaves an empty file.
TEST_F(BoxStoreTest, TruncationAtEveryOffsetKeepsExactlyTheWholeFramesBeforeTheCut)
{
    const QString source = dir() + QStringLiteral("/source.bin");
    const auto [bytes, ends] = tenFrameFile(*this, source);
    for (qint64 cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        writeFile(boxPath(), bytes.left(cut));
        auto box = open();
        int whole = 0;
        qint64 kept = 0;
        // The ends ascend, so the last one at or below the cut is the length the file should be
        // trimmed to.
        for (qint64 end : ends) {
            if (end <= cut) {
                ++whole;
                kept = end;
            }
        }
        // Fatal on purpose: the loop below expects the first keys to be present, which means
        // little when the count is already wrong.
        ASSERT_EQ(box->length(), whole);
        for (int i = 0; i < whole; ++i)
            EXPECT_EQ(textOf(*box, QStringLiteral("key%1").arg(i)), QString(i * 3 + 1, QLatin1Char('x')));
        box->close();
        EXPECT_EQ(readFile(boxPath()), bytes.left(kept));
    }
}

TEST_F(BoxStoreTest, AppendAfterRecoveryContinuesAtTheCut)
{
    const auto [bytes, ends] = tenFrameFile(*this, boxPath());
    // Leaves three whole frames and five stray bytes of the fourth. Were the new frame appended
    // behind those bytes, the next load would stop at them and lose "after"; a length of 4 shows
    // that they were cut first.
    writeFile(boxPath(), bytes.left(ends[2] + 5));
    {
        auto box = open();
        box->put(QStringLiteral("after"), BoxValue::fromText(QStringLiteral("cut")));
        box->close();
    }
    auto box = open();
    EXPECT_EQ(box->length(), 4);
    EXPECT_EQ(textOf(*box, QStringLiteral("after")), QStringLiteral("cut"));
}

// Loading stops at the first frame whose checksum does not match and drops all that follows, even
// though the other nine frames here are intact. It does not skip ahead to look for the next good
// frame.
TEST_F(BoxStoreTest, FlippedBitInTheFirstFrameLeavesAnEmptyBoxAndEmptyFile)
{
    const auto [bytes, ends] = tenFrameFile(*this, dir() + QStringLiteral("/source.bin"));
    // Key and value bytes of the first frame: after the length, before the checksum.
    for (qint64 byte = 4; byte < ends[0] - 4; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(QStringLiteral("byte %1 bit %2").arg(byte).arg(bit).toStdString());
            // Starts from the undamaged bytes each time, so exactly one bit differs per round.
            QByteArray damaged = bytes;
            damaged[byte] = char(damaged[byte] ^ (1 << bit));
            writeFile(boxPath(), damaged);
            auto box = open();
            EXPECT_EQ(box->length(), 0);
            box->close();
            EXPECT_EQ(QFileInfo(boxPath()).size(), 0);
        }
    }
}

// Pins the threshold: 60 obsolete frames are still tolerated, and the 61st triggers compaction
// within the same write. One key put 62 times leaves 61 outdated frames and one live one.
TEST_F(BoxStoreTest, SixtySecondPutOfOneKeyCompactsToOneFrame)
{
    auto box = open();
    const qint64 frameSize = FrameCodec::encode(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v00"))).size();
    // The number is padded to two digits, "v01" to "v61", so that all frames have the size of the
    // "v00" frame and the file size is a plain multiple.
    for (int i = 1; i <= 61; ++i)
        box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v%1").arg(i, 2, 10, QLatin1Char('0'))));
    EXPECT_EQ(QFileInfo(boxPath()).size(), 61 * frameSize);
    EXPECT_EQ(box->obsoleteFrames(), 60);

    box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v62")));
    EXPECT_EQ(readFile(boxPath()), FrameCodec::encode(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v62"))));
    EXPECT_EQ(box->obsoleteFrames(), 0);
    // The compaction file must be gone afterwards, since the next open would otherwise have a
    // leftover to deal with.
    EXPECT_FALSE(QFile::exists(Box::compactionFilePath(dir(), QStringLiteral("prefs"))));

    // Offsets were moved: the next write appends after the one frame, and a reopen reads both.
    box->put(QStringLiteral("j"), BoxValue::fromText(QStringLiteral("w")));
    box->close();
    auto reopened = open();
    EXPECT_EQ(textOf(*reopened, QStringLiteral("k")), QStringLiteral("v62"));
    EXPECT_EQ(textOf(*reopened, QStringLiteral("j")), QStringLiteral("w"));
}

// The count is not stored but worked out again while loading: 61 frames of one key make 60
// obsolete ones. One more put reaches 61 and compacts, so short sessions cannot let the file grow
// without end.
TEST_F(BoxStoreTest, ObsoleteFramesCountedWhileLoadingTriggerCompactionOnTheNextWrite)
{
    {
        auto box = open();
        for (int i = 0; i < 61; ++i)
            box->put(QStringLiteral("k"), BoxValue::fromText(QString::number(i)));
        box->close();
    }
    auto box = open();
    EXPECT_EQ(box->obsoleteFrames(), 60);
    box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("last")));
    EXPECT_EQ(readFile(boxPath()), FrameCodec::encode(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("last"))));
}

TEST_F(BoxStoreTest, BoxWithoutKeysCompactsToAnEmptyFileOnce61DeletionsPiledUp)
{
    auto box = open();
    for (int i = 0; i < 60; ++i) {
        // A put followed by a deletion adds two frames but raises the count by one, so 60 rounds
        // give 60 and the deletion of round 61 starts the compaction.
        box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v")));
        box->deleteKey(QStringLiteral("k"));
    }
    EXPECT_EQ(box->obsoleteFrames(), 60);
    EXPECT_GT(QFileInfo(boxPath()).size(), 0);
    // This put replaces nothing, as the key was deleted before, so the count stays at 60 until the
    // deletion below.
    box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v")));
    box->deleteKey(QStringLiteral("k"));
    EXPECT_EQ(box->obsoleteFrames(), 0);
    EXPECT_EQ(QFileInfo(boxPath()).size(), 0);
}

// Live frames keep the order they have in the file, not key order: "z" was written before "a" and
// has to stay in front of it.
TEST_F(BoxStoreTest, CompactionKeepsLiveFramesInFileOrder)
{
    auto box = open();
    box->putAll(
        {{QStringLiteral("z"), BoxValue::fromText(QStringLiteral("1"))}, {QStringLiteral("a"), BoxValue::fromText(QStringLiteral("2"))}});
    // If the 62nd put compacts, eight more puts follow in this loop. Together with the deletion
    // they leave nine obsolete frames, too few to compact unasked, hence the explicit compact()
    // below.
    for (int i = 0; i < 70; ++i)
        box->put(QStringLiteral("m"), BoxValue::fromText(QString::number(i)));
    box->deleteKey(QStringLiteral("m"));
    // Compaction ran inside the loop; delete and compact once more to check the order rule.
    box->compact();
    const QByteArray expected = FrameCodec::encode(QStringLiteral("z"), BoxValue::fromText(QStringLiteral("1")))
                                + FrameCodec::encode(QStringLiteral("a"), BoxValue::fromText(QStringLiteral("2")));
    EXPECT_EQ(readFile(boxPath()), expected);
}

// Without a box file, the compaction file is the only copy of the data. Opening has to rename it
// into place; starting with an empty box would lose every key.
TEST_F(BoxStoreTest, CompactionFileAloneBecomesTheBoxFile)
{
    {
        auto box = open();
        box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("kept")));
        box->close();
    }
    const QString compaction = Box::compactionFilePath(dir(), QStringLiteral("prefs"));
    ASSERT_TRUE(QFile::rename(boxPath(), compaction));
    auto box = open();
    EXPECT_EQ(textOf(*box, QStringLiteral("k")), QStringLiteral("kept"));
    EXPECT_TRUE(QFile::exists(boxPath()));
    EXPECT_FALSE(QFile::exists(compaction));
}

// While the box file exists it is the one that counts, because a compaction file beside it may be
// incomplete. The two hold different values here to show which one was read.
TEST_F(BoxStoreTest, LeftoverCompactionFileIsRemovedWhenTheBoxFileExists)
{
    {
        auto box = open();
        box->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("box")));
        box->close();
    }
    const QString compaction = Box::compactionFilePath(dir(), QStringLiteral("prefs"));
    writeFile(compaction, FrameCodec::encode(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("half-done"))));
    auto box = open();
    EXPECT_EQ(textOf(*box, QStringLiteral("k")), QStringLiteral("box"));
    EXPECT_FALSE(QFile::exists(compaction));
}

// A store of its own does not know the first store's open boxes, so only the lock can stop it. The
// lock has to be taken before any clean-up of files: otherwise the refused opener would delete a
// compaction file that the owner is still writing.
TEST_F(BoxStoreTest, SecondOpenerOfTheSameBoxFailsOnTheLock)
{
    auto first = open();
    first->put(QStringLiteral("k"), BoxValue::fromText(QStringLiteral("v")));
    // A leftover compaction file of the open box must survive the refused opener.
    const QString compaction = Box::compactionFilePath(dir(), QStringLiteral("prefs"));
    writeFile(compaction, QByteArray("in progress"));

    BoxStore other;
    other.setHomeDirectory(dir());
    // The other spelling leads to the same lower-case name and so to the same lock file.
    EXPECT_THROW(other.openBox(QStringLiteral("PREFS")), BoxException);
    EXPECT_TRUE(QFile::exists(compaction));
    EXPECT_TRUE(QFile::exists(Box::lockFilePath(dir(), QStringLiteral("prefs"))));
    EXPECT_EQ(textOf(*first, QStringLiteral("k")), QStringLiteral("v"));

    // Closing releases the lock, after which the other store can open the box and read what was
    // written.
    first->close();
    auto second = other.openBox(QStringLiteral("prefs"));
    EXPECT_EQ(textOf(*second, QStringLiteral("k")), QStringLiteral("v"));
    other.closeAll();
}

// Repeats the lock check across processes. The child reports through its exit code: 0 when the box
// was refused, 1 when it could be opened.
TEST_F(BoxStoreTest, AnotherProcessCannotOpenAnOpenBox)
{
    auto box = open();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 2;
        try {
            BoxStore other;
            other.setHomeDirectory(dir());
            other.openBox(QStringLiteral("prefs"));
            code = 1;
        } catch (const BoxException &) {
            code = 0;
        }
        // Ends the child without running destructors or the rest of the test program. A normal
        // return would tear down the inherited fixture, closing the parent's box and deleting its
        // temporary directory.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Must hold before the exit code is read: WEXITSTATUS has a meaning only for a child that
    // exited by itself, not for one killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process opened the box";
}

// Makes writes beyond a file size fail for as long as the object lives. The limit holds for the
// whole process, log output to files included, so keep its scope small.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // By default this signal kills the process when a write goes over the limit. Ignored, it
        // lets the write return an error instead, so it has to be set before the limit is lowered.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        // Only the soft limit changes. Lowering the hard one could not be undone by an
        // unprivileged process, and the destructor would fail to restore it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // Undone in the opposite order: the limit is lifted first, so no write can meet the old
        // handler while the limit still applies.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

// A failed write must leave no trace in memory or on disk. The batch both replaces "a" and adds
// "b", so undoing it means bringing back an old value as well as removing a new key.
TEST_F(BoxStoreTest, FailedWriteRestoresTheInMemoryValuesAndTheFile)
{
    auto box = open();
    box->putAll({{QStringLiteral("a"), BoxValue::fromText(QStringLiteral("1"))},
                 {QStringLiteral("gone"), BoxValue::fromText(QStringLiteral("x"))}});
    const QByteArray before = readFile(boxPath());
    {
        // The file may grow by a few bytes only: the write below is cut short by the system.
        FileSizeLimit limit(rlim_t(before.size() + 6));
        try {
            box->putAll({{QStringLiteral("a"), BoxValue::fromText(QStringLiteral("2"))},
                         {QStringLiteral("b"), BoxValue::fromText(QStringLiteral("3"))}});
            ADD_FAILURE() << "the write was expected to fail";
        } catch (const BoxException &) {
        }
        // The failed batch has been cut off again, so only six bytes are free once more, too few
        // for the deletion frames. Both keys have to come back.
        EXPECT_THROW(box->deleteAll({QStringLiteral("gone"), QStringLiteral("a")}), BoxException);
    }
    EXPECT_EQ(textOf(*box, QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_FALSE(box->containsKey(QStringLiteral("b")));
    EXPECT_EQ(textOf(*box, QStringLiteral("gone")), QStringLiteral("x"));
    EXPECT_EQ(readFile(boxPath()), before);

    // The box goes on working where the failed write left it.
    box->put(QStringLiteral("b"), BoxValue::fromText(QStringLiteral("4")));
    box->close();
    auto reopened = open();
    EXPECT_EQ(textOf(*reopened, QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_EQ(textOf(*reopened, QStringLiteral("b")), QStringLiteral("4"));
    // The file holds one frame each for "a", "gone" and "b". Any whole frame left over from the
    // failed batch would show up here as obsolete.
    EXPECT_EQ(reopened->obsoleteFrames(), 0);
}

TEST_F(BoxStoreTest, DeletingAbsentKeysTouchesNoFile)
{
    auto box = open();
    box->put(QStringLiteral("a"), BoxValue::fromText(QStringLiteral("1")));
    const QByteArray before = readFile(boxPath());
    // Absent keys write nothing, so repeated clean-up calls do not bring the file closer to a
    // compaction.
    box->deleteAll({QStringLiteral("x"), QStringLiteral("y")});
    EXPECT_EQ(readFile(boxPath()), before);
    // Only present keys get a deletion frame, and only once.
    box->deleteAll({QStringLiteral("x"), QStringLiteral("a"), QStringLiteral("a")});
    EXPECT_EQ(readFile(boxPath()), before + FrameCodec::encode(QStringLiteral("a"), std::nullopt));
}

TEST_F(BoxStoreTest, KeysThatCannotBeStoredAsTheyAreAreRefusedAndChangeNothing)
{
    auto box = open();
    // Exactly at the limit: 255 ASCII characters take 255 bytes of UTF-8.
    const QString longest(255, QLatin1Char('k'));
    box->put(longest, BoxValue::fromText(QStringLiteral("fits")));
    EXPECT_EQ(textOf(*box, longest), QStringLiteral("fits"));
    const QByteArray before = readFile(boxPath());

    struct Case {
        const char *name;
        QString key;
        QString error;
    };
    const std::vector<Case> cases = {
        // 128 two-byte characters: 256 bytes of UTF-8.
        {"256 bytes of UTF-8", QString(128, QChar(0x00e9)), QStringLiteral("255 bytes")},
        // Each of these would be stored as the same replacement character and merge after a reopen.
        {"lone high surrogate", QStringLiteral("a@b.example|") + QChar(0xd83d), QStringLiteral("lone surrogate")},
        {"lone low surrogate", QStringLiteral("a@b.example|") + QChar(0xde00), QStringLiteral("lone surrogate")},
        {"surrogates in reverse order", QString(QChar(0xde00)) + QChar(0xd83d), QStringLiteral("lone surrogate")},
    };
    // The good key comes first in each batch. That it is missing afterwards shows that the batch
    // is refused as a whole and the file is not touched, whichever key was at fault.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            box->putAll(
                {{QStringLiteral("ok"), BoxValue::fromText(QStringLiteral("1"))}, {c.key, BoxValue::fromText(QStringLiteral("2"))}});
            ADD_FAILURE() << "the key was accepted";
        } catch (const BoxException &error) {
            EXPECT_TRUE(error.text().contains(c.error)) << error.text().toStdString();
        }
        EXPECT_FALSE(box->containsKey(QStringLiteral("ok")));
        EXPECT_FALSE(box->containsKey(c.key));
        EXPECT_EQ(readFile(boxPath()), before);
    }

    // A whole surrogate pair is one character and is kept as it is.
    const QString emoji = QStringLiteral("k\U0001F600");
    box->put(emoji, BoxValue::fromText(QStringLiteral("smile")));
    box->close();
    auto reopened = open();
    EXPECT_EQ(textOf(*reopened, emoji), QStringLiteral("smile"));
    EXPECT_EQ(reopened->length(), 2);
}

TEST_F(BoxStoreTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    const QString home = dir() + QStringLiteral("/home");
    m_store.setHomeDirectory(home);
    // Covers both kinds of slash, a drive prefix, the empty name, the two dot entries, and names
    // that a file system cannot hold unchanged. A path passed as a C string would end at the
    // embedded null, so "nul" would be opened in place of the full name.
    for (const QString &name :
         {QStringLiteral("../escaped"), QStringLiteral("..\\escaped"), QStringLiteral("sub/box"), QStringLiteral("/tmp/abs"),
          QStringLiteral("c:escaped"), QString(), QStringLiteral("."), QStringLiteral(".."),
          QStringLiteral("nul") + QChar(0) + QStringLiteral("x"), QStringLiteral("bad") + QChar(0xd800)}) {
        SCOPED_TRACE(name.toStdString());
        try {
            m_store.openBox(name);
            ADD_FAILURE() << "the name was accepted";
        } catch (const BoxException &error) {
            EXPECT_EQ(error.text(), QStringLiteral("A box name must be a plain file name."));
        }
        // Asking about a refused name is allowed and gives false; only opening it throws.
        EXPECT_FALSE(m_store.isBoxOpen(name));
    }
    // Nothing was created beside the home directory, and nothing but the home directory itself.
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList(QStringLiteral("home")));
    EXPECT_TRUE(QDir(home).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // Dots and blanks inside a name are fine.
    auto box = m_store.openBox(QStringLiteral("saved geofences.v2"));
    EXPECT_TRUE(QFile::exists(Box::boxFilePath(home, QStringLiteral("saved geofences.v2"))));
}

TEST_F(BoxStoreTest, KeysAndValuesComeInKeyOrder)
{
    // Integer keys only come from files; the store orders them before every text key.
    writeFile(boxPath(), FrameCodec::encode(BoxKey(7u), BoxValue::fromText(QStringLiteral("seven")))
                             + FrameCodec::encode(QStringLiteral("b"), BoxValue::fromText(QStringLiteral("b")))
                             + FrameCodec::encode(BoxKey(2u), BoxValue::fromText(QStringLiteral("two")))
                             + FrameCodec::encode(QStringLiteral("B"), BoxValue::fromText(QStringLiteral("B")))
                             + FrameCodec::encode(QStringLiteral("\u00e4"), BoxValue::fromText(QStringLiteral("a-umlaut"))));
    auto box = open();
    // The file order is 7, "b", 2, "B", "ä". Integers sort by number and texts by character code,
    // without regard to language: "B" is 0x42, "b" 0x62 and "ä" 0xe4.
    const auto keys = box->keys();
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[0], BoxKey(2u));
    EXPECT_EQ(keys[1], BoxKey(7u));
    EXPECT_EQ(keys[2], BoxKey(QStringLiteral("B")));
    EXPECT_EQ(keys[3], BoxKey(QStringLiteral("b")));
    EXPECT_EQ(keys[4], BoxKey(QStringLiteral("\u00e4")));
    const auto values = box->values();
    ASSERT_EQ(values.size(), 5u);
    // Values follow the order of their keys, so the first belongs to integer key 2 although its
    // frame is the third in the file.
    EXPECT_EQ(values[0].text, QStringLiteral("two"));
    EXPECT_EQ(values[4].text, QStringLiteral("a-umlaut"));
}

TEST_F(BoxStoreTest, UsingAClosedBoxFails)
{
    auto box = open();
    box->close();
    EXPECT_FALSE(box->isOpen());
    EXPECT_THROW(box->get(QStringLiteral("k")), BoxException);
    EXPECT_THROW(box->put(QStringLiteral("k"), BoxValue::none()), BoxException);
    EXPECT_THROW(box->values(), BoxException);

    // A store without a home directory has nowhere to put files and refuses to open a box.
    BoxStore homeless;
    EXPECT_THROW(homeless.openBox(QStringLiteral("x")), BoxException);
}

} // namespace
} // namespace tolvic
