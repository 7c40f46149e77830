/*
 * Runs an Xvfb process as a child and learns its display from a pipe. start forks and executes the
 * server, then waits up to a time limit for the display number; the destructor ends the process
 * and reaps it. m_pid links the two: it is positive only while there is a child to end.
 */
#include "xvfb_server.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tolvic::driver {

XvfbServer::~XvfbServer()
{
    // Without this check kill would get -1 or 0, which address whole groups of processes rather
    // than one.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // Gives the server up to 100 times 20 ms, about 2 seconds, to end by itself before it is
    // killed.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        ::usleep(20000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool XvfbServer::start(int width, int height, int timeoutMs, QString &error)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = QStringLiteral("no pipe for Xvfb: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const std::string path = program.toStdString();
    const std::string displayFd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The argv pointers lead into these strings, so the vector must be complete before they are
    // taken.
    std::vector<std::string> words{path, "-displayfd", displayFd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        error = QStringLiteral("cannot start Xvfb: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The server goes with the driver, even one that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the driver died before prctl took effect, no signal would come; a changed parent pid
        // reveals that.
        if (::getppid() != parent)
            ::_exit(127);
        // Only the display's descriptor stays open in Xvfb; its output goes nowhere.
        ::fcntl(fds[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's write end is closed next, as otherwise read would not see the end of the pipe
    // when Xvfb exits.
    m_pid = pid;
    ::close(fds[1]);

    // Xvfb writes the display number followed by a newline once it accepts clients.
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    while (!done) {
        // Worked out anew each round, so interruptions and partial reads do not extend the limit.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            break;
        pollfd poller{fds[0], POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[32];
        const ssize_t count = ::read(fds[0], chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        number.append(chunk, count);
        // The number may arrive in pieces: "1" and then "2\n" is display 12, so only the newline
        // ends the wait.
        done = number.contains('\n');
    }
    ::close(fds[0]);
    if (!done) {
        error = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid ? QStringLiteral("Xvfb ended before it took a display")
                                                            : QStringLiteral("Xvfb took no display within %1 ms").arg(timeoutMs);
        // 0 means still running. If the call above already reaped the child, this one fails and no
        // signal goes to a stale pid.
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

} // namespace tolvic::driver
