/*
 * Plays media through one libmpv handle per player, and checks beforehand whether libmpv can be
 * used. Methods set properties or send commands on the handle, and a refusal becomes a
 * TextException. What the player does comes back the other way: mpv calls the wakeup callback,
 * which queues drainEvents on the object's thread, and there events become cached state and
 * signals. open joins both ways by waiting for a signal that drainEvents emits. Shipped sounds
 * reach mpv through a read-only stream over Qt resources. LibraryCheck tries the library in a
 * child process and falls back to this one.
 */
#include "ui/media/mpv_media_player.h"

#include "backend/text_exception.h"
#include "ui/media/mpv_library.h"

#include <QFile>
#include <QMetaObject>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TOLVIC_HAS_LSAN 1
#endif
#endif
#ifndef TOLVIC_HAS_LSAN
#define TOLVIC_HAS_LSAN 0
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvic {

namespace {

// mpv hands these numbers back as reply_userdata with each property change, and drainEvents tells
// the properties apart by them, so they must differ.
constexpr std::uint64_t kPause = 1;
constexpr std::uint64_t kEofReached = 2;
constexpr std::uint64_t kTimePos = 3;
constexpr std::uint64_t kDuration = 4;
constexpr std::uint64_t kIdleActive = 5;

// What the players call of libmpv.
constexpr const char *kPlayerFunctions[] = {
    "mpv_create",           "mpv_set_option_string",   "mpv_error_string",     "mpv_initialize", "mpv_terminate_destroy",
    "mpv_stream_cb_add_ro", "mpv_set_wakeup_callback", "mpv_observe_property", "mpv_command",    "mpv_set_property_string",
    "mpv_wait_event"};

// Leak checking (in sanitized builds) paused on this thread while it lives.
struct ScopedLeakCheckPause {
#if TOLVIC_HAS_LSAN
    // The sanitizer counts these calls for each thread, so both must come from the same thread and
    // in equal number; the scope sees to that on every way out.
    ScopedLeakCheckPause() { __lsan_disable(); }
    ~ScopedLeakCheckPause() { __lsan_enable(); }
#endif
};

const QString kAssetScheme = QStringLiteral("asset:///");
const QString kAssetPrefix = QStringLiteral("packages/tolvic_core/assets/");

// The options that keep mpv from loading anything on its own or reading the terminal.
const std::vector<std::pair<const char *, const char *>> kOptions = {
    {"config", "no"},
    {"load-scripts", "no"},
    {"ytdl", "no"},
    {"osc", "no"},
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"load-auto-profiles", "no"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"terminal", "no"},
    {"msg-level", "all=no"},
    {"load-unsafe-playlists", "no"},
    {"access-references", "no"},
    {"ordered-chapters", "no"},
    {"sub-auto", "no"},
    {"audio-file-auto", "no"},
    {"cover-art-auto", "no"},
    {"vid", "no"},
    {"vo", "null"},
    {"ao", "pulse,alsa,null"},
    {"audio-client-name", "Tolvic Desktop"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"pause", "yes"},
};

// Passes on QFile's answer as it is: the bytes read, 0 at the end and -1 on an error, which is
// what mpv expects of a read function.
int64_t readAsset(void *cookie, char *buffer, uint64_t size)
{
    return static_cast<QFile *>(cookie)->read(buffer, static_cast<qint64>(size));
}

int64_t seekAsset(void *cookie, int64_t offset)
{
    auto *file = static_cast<QFile *>(cookie);
    return file->seek(offset) ? offset : MPV_ERROR_GENERIC;
}

int64_t sizeAsset(void *cookie)
{
    return static_cast<QFile *>(cookie)->size();
}

// The stream owns the QFile from openAsset on, and mpv calls this when it closes the stream.
void closeAsset(void *cookie)
{
    delete static_cast<QFile *>(cookie);
}

// Called on mpv's threads: the resources are read-only and safe to read there.
int openAsset(void *, char *uri, mpv_stream_cb_info *info)
{
    const QString path = MpvMediaPlayer::assetResourcePath(QString::fromUtf8(uri));
    if (path.isEmpty())
        return MPV_ERROR_LOADING_FAILED;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return MPV_ERROR_LOADING_FAILED;
    info->cookie = file.release();
    info->read_fn = readAsset;
    info->seek_fn = seekAsset;
    info->size_fn = sizeAsset;
    info->close_fn = closeAsset;
    return 0;
}

// Makes a started handle, or answers nullptr with the reason in `error` when the caller gave one.
// A failure after mpv_create destroys the handle here, so the caller owns one only on success.
mpv_handle *createHandle(QString *error, MpvMediaPlayer::VideoOutput output = MpvMediaPlayer::VideoOutput::none)
{
    // libmpv refuses to start under a locale whose numbers are not written the C way.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle *handle = mpv_create();
    if (!handle) {
        if (error)
            *error = QStringLiteral("libmpv could not be created");
        return nullptr;
    }
    // Changes a copy, since kOptions is shared by all players. A player without video output keeps
    // `vid` at "no" and `vo` at "null". renderApi makes them "auto" and "libmpv"; another output
    // makes them "auto" and "null", so video is selected but not shown.
    std::vector<std::pair<const char *, const char *>> options = kOptions;
    if (output != MpvMediaPlayer::VideoOutput::none) {
        for (auto &[name, value] : options) {
            if (std::string_view(name) == "vid")
                value = "auto";
            else if (std::string_view(name) == "vo")
                value = output == MpvMediaPlayer::VideoOutput::renderApi ? "libmpv" : "null";
        }
        options.emplace_back("hwdec", "no");
    }
    for (const auto &[name, value] : options) {
        // Options go in before mpv_initialize, because some, such as `config` and `load-scripts`,
        // take effect while the core starts.
        const int status = mpv_set_option_string(handle, name, value);
        if (status < 0) {
            if (error)
                *error = QStringLiteral("libmpv option %1: %2").arg(QLatin1String(name), QString::fromUtf8(mpv_error_string(status)));
            mpv_terminate_destroy(handle);
            return nullptr;
        }
    }
    const int status = mpv_initialize(handle);
    if (status < 0) {
        if (error)
            *error = QStringLiteral("libmpv could not start: ") + QString::fromUtf8(mpv_error_string(status));
        mpv_terminate_destroy(handle);
        return nullptr;
    }
    mpv_stream_cb_add_ro(handle, "asset", nullptr, openAsset);
    return handle;
}

} // namespace

namespace {

// Loads libmpv with RTLD_LOCAL, looks its functions up and unloads it again: what is wrong with
// it, or empty. Plain C++ only: it also runs in the check's child process.
std::string checkLibraryLoaded()
{
    void *library = dlopen(mpv_library::fileName(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        return std::string("libmpv could not be loaded: ") + (reason ? reason : mpv_library::fileName());
    }
    std::string error;
    for (const char *name : kPlayerFunctions) {
        if (!dlsym(library, name)) {
            error = std::string("libmpv has no function ") + name;
            break;
        }
    }
    if (error.empty()) {
        const auto version = reinterpret_cast<decltype(&mpv_client_api_version)>(dlsym(library, "mpv_client_api_version"));
        // The upper 16 bits hold the major version of the interface, the lower 16 the minor one:
        // 0x20001 and 0x20003 both give 2 and match, while 0x10019 gives 1 and does not.
        if (!version || (version() >> 16) != (MPV_CLIENT_API_VERSION >> 16))
            error = "libmpv's client interface is not the one the players were built for";
    }
    dlclose(library);
    return error;
}

} // namespace

// Forks a child that loads the library, so that a crash or hang while loading strikes the child
// and not the program. The answer is the text in the pipe up to its end: no text and exit code 0
// mean that libmpv can be used. `childCheck`, when given, runs in place of the real check.
MpvMediaPlayer::LibraryCheck MpvMediaPlayer::LibraryCheck::start(ChildCheck childCheck)
{
    LibraryCheck check;
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return check;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe[0]);
        close(pipe[1]);
        return check;
    }
    if (pid == 0) {
        // The child: the answer goes back through the pipe; nothing of this process runs on.
        close(pipe[0]);
        const std::string error = childCheck ? childCheck() : checkLibraryLoaded();
        std::size_t written = 0;
        // A pipe may take less than it is offered, so the rest follows in further turns. Exit code
        // 2 tells the parent that the text is not whole.
        while (written < error.size()) {
            const ssize_t n = write(pipe[1], error.data() + written, error.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(2);
            written += static_cast<std::size_t>(n);
        }
        // _exit skips the exit handlers and stdio buffers, which the child holds only as copies of
        // the parent's.
        _exit(0);
    }
    // As long as the parent held the write end too, its read would never report the end of the
    // answer.
    close(pipe[1]);
    check.m_pid = pid;
    check.m_answer = pipe[0];
    return check;
}

// The source keeps -1 in both fields, so its destructor does not wait for a child that now belongs
// to the new object.
MpvMediaPlayer::LibraryCheck::LibraryCheck(LibraryCheck &&other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_answer(std::exchange(other.m_answer, -1))
{
}

MpvMediaPlayer::LibraryCheck::~LibraryCheck()
{
    // An answer never asked for: the child is still waited for, so that none is left behind.
    if (m_pid > 0)
        result();
}

namespace {

std::optional<QString> checkHere()
{
    // A copy of its own, unloaded again (with FFmpeg and the sound libraries) after the check.
    // What the libraries allocate while they load and stay behind unloaded is theirs, not a leak
    // of ours.
    [[maybe_unused]] ScopedLeakCheckPause pause;
    const std::string error = checkLibraryLoaded();
    return error.empty() ? std::nullopt
                         : std::optional<QString>(QString::fromLocal8Bit(error.data(), static_cast<qsizetype>(error.size())));
}

} // namespace

// Collects the child's answer within `limit`; without a child, or without a whole answer in time,
// the check runs in this process. The child and the pipe are given up on the way, so a further
// call checks here as well.
std::optional<QString> MpvMediaPlayer::LibraryCheck::result(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return checkHere();
    std::string answer;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Each wait lasts at most a second and no longer than the time left: a limit of 2500 ms
        // gives waits of 1000, 1000 and about 500.
        pollfd answer_fd{m_answer, POLLIN, 0};
        const int ready = poll(&answer_fd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = read(m_answer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Reading zero bytes means that the write end is closed, which also happens when the
            // child crashes. The exit status further down decides whether the text counts.
            answered = n == 0;
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(m_answer);
    m_answer = -1;
    // Taken out of the object before the wait, so that the destructor does not wait for this child
    // again.
    const pid_t pid = std::exchange(m_pid, -1);
    if (!answered) {
        // Stuck (or the pipe failed): the child goes, and the check runs here instead.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return checkHere();
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return QStringLiteral("the check of libmpv could not be waited for");
    // How the child ended goes before what it wrote: a crash while loading libmpv shows up here as
    // a signal number.
    if (WIFSIGNALED(status))
        return QStringLiteral("the check of libmpv ended with signal %1").arg(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("the check of libmpv ended with code %1").arg(WEXITSTATUS(status));
    if (answer.empty())
        return std::nullopt;
    return QString::fromLocal8Bit(answer.data(), static_cast<qsizetype>(answer.size()));
}

bool MpvMediaPlayer::initializeLibrary(QString *error)
{
    const std::optional<QString> failure = LibraryCheck::start().result();
    if (failure && error)
        *error = *failure;
    return !failure;
}

QString MpvMediaPlayer::assetResourcePath(const QString &address)
{
    if (!address.startsWith(kAssetScheme))
        return QString();
    const QString name = address.mid(kAssetScheme.size());
    if (!name.startsWith(kAssetPrefix))
        return QString();
    const QString rest = name.mid(kAssetPrefix.size());
    const QStringList segments = rest.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        // Refuses "../x" and "a//b", and also an address that ends right after the prefix, because
        // splitting an empty text gives one empty segment.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QString();
    }
    return QStringLiteral(":/assets/") + rest;
}

MpvMediaPlayer::MpvMediaPlayer(QObject *parent)
    : MpvMediaPlayer(VideoOutput::none, parent)
{
}

MpvMediaPlayer::MpvMediaPlayer(VideoOutput output, QObject *parent)
    : MediaPlayer(parent)
{
    QString error;
    mpv_handle *created = createHandle(&error, output);
    if (!created)
        throw TextException(error);
    // The core ends when the last holder of the handle lets go, which need not be this object.
    m_handle = std::shared_ptr<mpv_handle>(created, [](mpv_handle *handle) { mpv_terminate_destroy(handle); });
    mpv_observe_property(m_handle.get(), kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(m_handle.get(), kEofReached, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(m_handle.get(), kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(m_handle.get(), kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(m_handle.get(), kIdleActive, "idle-active", MPV_FORMAT_FLAG);
    // Called on mpv's threads: the events are read on this object's thread.
    mpv_set_wakeup_callback(
        m_handle.get(),
        [](void *context) {
            QMetaObject::invokeMethod(static_cast<MpvMediaPlayer *>(context), &MpvMediaPlayer::drainEvents, Qt::QueuedConnection);
        },
        this);
}

// The wakeup callback holds a bare pointer to this object, so it is taken away first. Calls of
// drainEvents already queued are dropped by Qt together with the object.
MpvMediaPlayer::~MpvMediaPlayer()
{
    // A render context may keep the handle a little longer: it plays nothing more and calls
    // nobody back.
    mpv_set_wakeup_callback(m_handle.get(), nullptr, nullptr);
    const char *stop[] = {"stop", nullptr};
    mpv_command(m_handle.get(), stop);
}

void MpvMediaPlayer::setVolume(double volume)
{
    setProperty("volume", QByteArray::number(std::clamp(volume, 0.0, 100.0), 'f', 1).constData());
}

// `texts` owns the UTF-8 bytes and is complete before the first pointer into it is taken. mpv
// finds the end of the arguments by the closing nullptr.
void MpvMediaPlayer::command(const QStringList &arguments)
{
    std::vector<QByteArray> texts;
    texts.reserve(arguments.size());
    for (const QString &argument : arguments)
        texts.push_back(argument.toUtf8());
    std::vector<const char *> pointers;
    for (const QByteArray &text : texts)
        pointers.push_back(text.constData());
    pointers.push_back(nullptr);
    const int status = mpv_command(m_handle.get(), pointers.data());
    if (status < 0)
        throw TextException(QStringLiteral("mpv %1 failed: %2").arg(arguments.value(0), QString::fromUtf8(mpv_error_string(status))));
}

void MpvMediaPlayer::setProperty(const char *name, const char *value)
{
    const int status = mpv_set_property_string(m_handle.get(), name, value);
    if (status < 0)
        throw TextException(QStringLiteral("mpv %1 failed: %2").arg(QLatin1String(name), QString::fromUtf8(mpv_error_string(status))));
}

// A null character is refused because command passes C strings: mpv would open the path cut off at
// that point, not the one checked here.
bool MpvMediaPlayer::isOpenableAddress(const QString &address)
{
    if (address.startsWith(kAssetScheme))
        return !assetResourcePath(address).isEmpty();
    // A local file by its absolute path: mpv reads anything else that names a protocol
    // ("http://", "av://lavfi:…") as an address of that protocol.
    return address.startsWith(QLatin1Char('/')) && !address.contains(QChar(0));
}

QCoro::Task<> MpvMediaPlayer::open(QString address)
{
    if (!isOpenableAddress(address))
        throw TextException(QStringLiteral("Only shipped assets and local files are played"));
    setProperty("pause", "yes");
    command(QStringList() << QStringLiteral("loadfile") << address << QStringLiteral("replace"));
    // A loadfile that mpv accepts has only been queued; whether the file can be played comes later
    // as an event. drainEvents emits the signal on this object's thread, so when open runs there,
    // the signal cannot slip in between the command and this wait. After ten seconds the result is
    // empty.
    const auto result = co_await qCoro(this, &MpvMediaPlayer::loadFinished, std::chrono::seconds(10));
    if (!result)
        throw TextException(QStringLiteral("The media did not load in time"));
    const auto [loaded, error] = *result;
    if (!loaded)
        throw TextException(QStringLiteral("The media could not be loaded: ") + error);
}

// Completes when mpv took the property; isPlaying follows later, once drainEvents has read the
// change. A refusal is thrown inside the coroutine and reaches the caller where it awaits the
// task.
QCoro::Task<> MpvMediaPlayer::play()
{
    setProperty("pause", "no");
    co_return;
}

QCoro::Task<> MpvMediaPlayer::pause()
{
    setProperty("pause", "yes");
    co_return;
}

QCoro::Task<> MpvMediaPlayer::stop()
{
    // Unloads the file, while the `idle` option keeps the core running for the next open.
    command(QStringList(QStringLiteral("stop")));
    setProperty("pause", "yes");
    co_return;
}

QCoro::Task<> MpvMediaPlayer::seek(std::chrono::milliseconds position)
{
    // mpv counts in seconds, and dividing by 1000.0 keeps the fraction: 1500 ms is sent as
    // "1.500".
    command(QStringList() << QStringLiteral("seek") << QString::number(position.count() / 1000.0, 'f', 3) << QStringLiteral("absolute"));
    co_return;
}

QCoro::Task<> MpvMediaPlayer::setLooping(bool looping)
{
    setProperty("loop-file", looping ? "yes" : "no");
    setProperty("loop-playlist", "no");
    co_return;
}

void MpvMediaPlayer::updatePlaying()
{
    // Derived from three cached flags, so one mpv event may leave it as it was: clearing the pause
    // while no file is loaded emits nothing.
    const bool playing = !m_paused && !m_idle && !m_completed;
    if (playing == m_playing)
        return;
    m_playing = playing;
    emit playingChanged(playing);
}

void MpvMediaPlayer::drainEvents()
{
    // One wakeup may stand for several events, so the queue is read until it is empty, with
    // timeout 0 so that the thread never blocks. An event stays valid only until the next
    // mpv_wait_event.
    while (m_handle) {
        mpv_event *event = mpv_wait_event(m_handle.get(), 0);
        if (!event || event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_FILE_LOADED:
            emit loadFinished(true, QString());
            break;
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<mpv_event_end_file *>(event->data);
            // Files that are stopped or replaced end as well, but not with an error, and must not
            // fail an open that is waiting.
            if (end && end->reason == MPV_END_FILE_REASON_ERROR)
                emit loadFinished(false, QString::fromUtf8(mpv_error_string(end->error)));
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<mpv_event_property *>(event->data);
            // A property that has no value at the moment, such as the position without a file,
            // comes without data, so the format is checked before the pointer is read.
            const bool hasFlag = property->format == MPV_FORMAT_FLAG && property->data;
            const bool flag = hasFlag && *static_cast<int *>(property->data) != 0;
            const bool hasDouble = property->format == MPV_FORMAT_DOUBLE && property->data;
            const double number = hasDouble ? *static_cast<double *>(property->data) : 0.0;
            switch (event->reply_userdata) {
            case kPause:
                m_paused = !hasFlag || flag;
                break;
            case kIdleActive:
                m_idle = hasFlag && flag;
                break;
            case kEofReached:
                // With `keep-open` the file stays loaded at its end, so a finished track is seen
                // by this flag and not by MPV_EVENT_END_FILE.
                if (m_completed != flag) {
                    m_completed = flag;
                    emit completedChanged(flag);
                }
                break;
            case kTimePos: {
                // Cut to whole milliseconds, 1.2345 s to 1234 ms, so smaller steps emit nothing; a
                // missing value counts as 0.
                const std::chrono::milliseconds position(static_cast<long long>(number * 1000));
                if (position != m_position) {
                    m_position = position;
                    emit positionChanged(position);
                }
                break;
            }
            case kDuration: {
                const std::chrono::milliseconds duration(static_cast<long long>(number * 1000));
                if (duration != m_duration) {
                    m_duration = duration;
                    emit durationChanged(duration);
                }
                break;
            }
            default:
                break;
            }
            updatePlaying();
            break;
        }
        default:
            break;
        }
    }
}

} // namespace tolvic
