/*
 * Tests the queue that runs keyed jobs with a limit on how many run at once, and the rules for
 * attachment names and paths. A queue job reports 1, suspends on a Gate until the test releases
 * it, then reports 2 or throws, so the test decides when a slot comes free. After adding or
 * releasing a job the tests run the event loop before they trust the counters. The path tests call
 * the helpers directly with tables of accepted and refused input.
 */
#include "backend/repository/attachments/concurrent_queue_processor.h"
#include "backend/async/detached.h"
#include "backend/util/attachment_storage.h"
#include "backend/box/box_store.h"

#include "message_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <coroutine>
#include <map>
#include <memory>

namespace tolvic {
namespace {

// A job that runs until the test releases it, then succeeds or fails.
struct Gate {
    // Stays true after a release, so a job that reaches the gate later passes without suspending.
    bool open = false;
    bool fail = false;
    // Room for one handle: a second job waiting on the same gate would overwrite the first. This
    // holds because gates are per key and the queue does not run a key twice at once.
    std::coroutine_handle<> waiter;
    void release(bool failing)
    {
        fail = failing;
        open = true;
        if (waiter) {
            // The member is cleared before the handle is used, so a second release cannot resume
            // the same suspension again.
            std::coroutine_handle<> handle = waiter;
            waiter = {};
            resumeFromEventLoop(handle);
        }
    }
    struct Awaiter {
        // Shared ownership keeps the gate alive for a suspended job even when the test drops it
        // from the map.
        std::shared_ptr<Gate> gate;
        bool await_ready() const { return gate->open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiter = handle; }
        void await_resume() const {}
    };
};

struct Job {
    QString key;
};

// Supplies the processor's callbacks and counts starts per key and the peak of jobs active
// together, which is the figure the limit is checked against.
class QueueWorld {
public:
    QueueWorld()
        : processor([](const Job &job) { return job.key; },
                    [this](Job job, std::function<void(int)> push) { return work(this, job, push); },
                    [](std::function<QCoro::Task<>()> make) {
                        // Nobody awaits the job here; its end reaches the test through the status
                        // stream and the counters.
                        startDetached(make(), QStringLiteral("queue test job"));
                        return true;
                    })
    {
    }
    // Created by whichever side asks first, the job or the test, so a release may come before the
    // job arrives.
    std::shared_ptr<Gate> gate(const QString &key)
    {
        auto &g = gates[key];
        if (!g)
            g = std::make_shared<Gate>();
        return g;
    }
    // Static, with its parameters taken by value: the coroutine frame keeps its own copies, so
    // nothing depends on the lambda that called it once the job has suspended.
    static QCoro::Task<> work(QueueWorld *world, Job job, std::function<void(int)> push)
    {
        ++world->started[job.key];
        ++world->running;
        world->maxRunning = std::max(world->maxRunning, world->running);
        push(1);
        // A named local, because the gate is read again after the wait to learn whether the job is
        // to fail.
        Gate::Awaiter waiting;
        waiting.gate = world->gate(job.key);
        co_await waiting;
        // Counted down before the possible throw, so a failed job leaves the count as a successful
        // one does.
        --world->running;
        if (waiting.gate->fail)
            throw std::runtime_error("job failed");
        push(2);
    }

    std::map<QString, std::shared_ptr<Gate>> gates;
    std::map<QString, int> started;
    int running = 0;
    int maxRunning = 0;
    // Declared last, so it is built after the maps and counters its callbacks use and destroyed
    // before them.
    ConcurrentQueueProcessor<Job, int> processor;
};

TEST(DownloadQueue, RunsAtMostTenAtOnceInOrderAndFreesASlotOnEveryEnd)
{
    QueueWorld world;
    std::vector<std::shared_ptr<StatusStream<int>>> streams;
    for (int i = 0; i < 12; ++i)
        streams.push_back(world.processor.add(Job{QString::number(i)}));
    test::drainEvents();
    EXPECT_EQ(world.running, 10);
    EXPECT_EQ(world.processor.waiting(), 2);
    // Uses count() because operator[] would insert the key, and the later waits for a count of 1
    // would then pass without a start.
    EXPECT_EQ(world.started.count(QStringLiteral("10")), 0u);

    // A failure frees its slot like a success does: the eleventh starts, then the twelfth.
    world.gate(QStringLiteral("0"))->release(true);
    ASSERT_TRUE(test::processEventsUntil([&] { return world.started.count(QStringLiteral("10")) == 1; }));
    EXPECT_EQ(world.started.count(QStringLiteral("11")), 0u);
    world.gate(QStringLiteral("1"))->release(false);
    ASSERT_TRUE(test::processEventsUntil([&] { return world.started.count(QStringLiteral("11")) == 1; }));
    EXPECT_EQ(world.maxRunning, 10);

    EXPECT_TRUE(streams[0]->isClosed());
    // The stream is passed as a parameter, so the coroutine frame owns it. Awaiting the last
    // status of a failed job rethrows the job's exception.
    EXPECT_THROW(test::runSync([](std::shared_ptr<StatusStream<int>> s) -> QCoro::Task<int> {
                     StatusStream<int>::LastAwaiter ending = StatusStream<int>::lastStatus(s);
                     const std::optional<int> last = co_await ending;
                     co_return last.value_or(-1);
                 }(streams[0])),
                 std::runtime_error);
    // A successful job yields its final status, the 2 pushed after the gate; -1 would mean the
    // stream closed without one.
    const int second = test::runSync([](std::shared_ptr<StatusStream<int>> s) -> QCoro::Task<int> {
        StatusStream<int>::LastAwaiter ending = StatusStream<int>::lastStatus(s);
        const std::optional<int> last = co_await ending;
        co_return last.value_or(-1);
    }(streams[1]));
    EXPECT_EQ(second, 2);
    // The remaining ten are released and waited out, so no suspended job still points at `world`
    // when it is destroyed.
    for (int i = 2; i < 12; ++i)
        world.gate(QString::number(i))->release(false);
    ASSERT_TRUE(test::processEventsUntil([&] { return world.processor.running() == 0; }));
}

TEST(DownloadQueue, ACallerJoiningARunningKeyGetsItsLastStatusFirstAndNoSecondRun)
{
    QueueWorld world;
    auto first = world.processor.add(Job{QStringLiteral("k")});
    test::drainEvents();
    auto joined = world.processor.add(Job{QStringLiteral("k")});
    EXPECT_EQ(first, joined);
    std::vector<int> heard;
    joined->listen([&](const int &status) { heard.push_back(status); });
    // The status 1 was pushed before this listener existed, and it arrives within the listen call
    // itself, with no events run in between.
    EXPECT_EQ(heard, std::vector<int>{1});
    world.gate(QStringLiteral("k"))->release(false);
    ASSERT_TRUE(test::processEventsUntil([&] { return joined->isClosed(); }));
    EXPECT_EQ(heard, (std::vector<int>{1, 2}));
    EXPECT_EQ(world.started[QStringLiteral("k")], 1);

    // An ended task has left the table: the same key runs again.
    world.gates.clear();
    // The gates were emptied first because the old gate for "k" is still open and would let the
    // second run finish without waiting.
    auto again = world.processor.add(Job{QStringLiteral("k")});
    EXPECT_NE(again, first);
    test::drainEvents();
    EXPECT_EQ(world.started[QStringLiteral("k")], 2);
    world.gate(QStringLiteral("k"))->release(false);
    ASSERT_TRUE(test::processEventsUntil([&] { return again->isClosed(); }));
}

TEST(AttachmentPaths, ExtensionsFromPeersAreKeptOnlyWhenPlain)
{
    // The last dot counts, so "archive.tar.gz" gives ".gz", but a dot ahead of the last separator
    // does not. The sixteen letters A to P fit; with Q as the seventeenth the extension is
    // dropped, not cut short.
    const struct {
        const char *filename;
        const char *extension;
    } cases[] = {
        {"photo.jpg", ".jpg"},
        {"archive.tar.gz", ".gz"},
        {"noext", ""},
        {"trailing.", ""},
        {"a.b/../../x", ""},
        {"a.ex e", ""},
        {"a.ABCDEFGHIJKLMNOP", ".ABCDEFGHIJKLMNOP"},
        {"a.ABCDEFGHIJKLMNOPQ", ""},
        {"a.p\xc3\xa9", ""},
        {".hidden", ".hidden"},
        {"a.txt\n", ""},
        {"a.txt\r\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(attachmentExtensionOf(QString::fromUtf8(c.filename)), QString::fromUtf8(c.extension)) << c.filename;

    for (const char *good : {"a", "3f2c-AB_9", "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(isSafeAttachmentId(QString::fromLatin1(good))) << good;
    // The long id has 65 characters, one more than the longest good one. "abc\n" guards the end of
    // the match, since a plain $ in a regular expression also matches before a final newline.
    for (const char *bad :
         {"", "../x", "a/b", "a b", "a.b", "01234567890123456789012345678901234567890123456789012345678901234", "abc\n", "\nabc"})
        EXPECT_FALSE(isSafeAttachmentId(QString::fromLatin1(bad))) << bad;
}

TEST(AttachmentPaths, StoredPathsResolveOnlyInsideTheSupportDirectory)
{
    QTemporaryDir dir;
    test::configureApplication(dir.path());
    // The temporary directory may itself be reached through a symbolic link, so expected paths are
    // built from its resolved form.
    const QString base = QDir(dir.path()).canonicalPath();
    // The user id is part of the file name, which keeps equal names of two users apart in one
    // shared directory.
    EXPECT_EQ(resolveStoredAttachmentPath(QStringLiteral("u1"), QStringLiteral("abc.jpg")), base + QStringLiteral("/UNIT-u1-abc.jpg"));
    EXPECT_NE(resolveStoredAttachmentPath(QStringLiteral("u1"), QStringLiteral("n")),
              resolveStoredAttachmentPath(QStringLiteral("u2"), QStringLiteral("n")));
    const QString inside = base + QStringLiteral("/UNIT-u1-kept.png");
    EXPECT_EQ(resolveStoredAttachmentPath(QStringLiteral("u1"), inside), inside);

    QTemporaryDir outsideDir;
    // The link lies inside the directory but leads out of it, so base + "/link/file" looks right
    // as text and is exposed by resolving the link.
    ASSERT_TRUE(QFile::link(outsideDir.path(), base + QStringLiteral("/link")));
    // base + "/../escape" also starts with the right prefix and leaves the directory once
    // normalised. Backslashes are refused too, though they are ordinary file name characters on
    // Unix.
    for (const QString &bad :
         {QStringLiteral("/etc/passwd"), base + QStringLiteral("/../escape"), QStringLiteral("../escape"), QStringLiteral("a/b"),
          QStringLiteral("a\\b"), QStringLiteral(".."), QString(), QStringLiteral("C:\\x"), base + QStringLiteral("/link/file")}) {
        EXPECT_THROW(resolveStoredAttachmentPath(QStringLiteral("u1"), bad), AttachmentPathException) << bad.toStdString();
    }
    // An empty user id is refused with a different exception type from a bad path.
    EXPECT_THROW(attachmentFilePath(QString(), QStringLiteral("n")), TextException);
}

} // namespace
} // namespace tolvic
