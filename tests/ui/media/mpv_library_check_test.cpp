// The start-up's check of libmpv in a child process: its answer, its failures, and a child that
// never answers (killed after the limit, the check then made in this process).
#include "ui/media/mpv_media_player.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace tolvic::test {
namespace {

using std::chrono::milliseconds;

struct ChildCase {
    const char *name;
    MpvMediaPlayer::LibraryCheck::ChildCheck check;
    std::optional<QString> expected;
    // A child that ends by itself is waited for as long as a loaded machine needs; only the
    // stuck one has to outlast the limit.
    milliseconds limit = milliseconds(120000);
};

TEST(MpvLibraryCheckTest, TheChildsAnswerItsEndAndAChildThatNeverAnswers)
{
    // This machine's libmpv passes the check: what the program itself would answer.
    ASSERT_EQ(MpvMediaPlayer::LibraryCheck::start().result(), std::nullopt);

    const ChildCase cases[] = {
        {"no reason", [] { return std::string(); }, std::nullopt},
        {"a reason", [] { return std::string("libmpv has no function mpv_create"); }, QStringLiteral("libmpv has no function mpv_create")},
        {"ends with a code", []() -> std::string { _exit(3); }, QStringLiteral("the check of libmpv ended with code 3")},
        {"killed",
         []() -> std::string {
             raise(SIGKILL);
             return {};
         },
         QStringLiteral("the check of libmpv ended with signal 9")},
        // Stuck: killed once the limit has passed, and the check made here answers.
        {"never answers",
         []() -> std::string {
             for (;;)
                 pause();
         },
         std::nullopt, milliseconds(300)},
    };
    for (const ChildCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MpvMediaPlayer::LibraryCheck::start(c.check).result(c.limit), c.expected);
        // No child is left behind, answered or not.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
} // namespace tolvic::test
