/*
 * Keeps a map of keys to values in memory and mirrors it in an append-only file. open() takes the
 * lock, settles what an interrupted compaction left, and load() replays the frames in file order
 * into m_entries. Changes pass through write(), which updates the map, appends the encoded frames
 * at m_end and records their offsets; compact() relies on those offsets to copy the live frames
 * into a new file that replaces the old one. m_end, m_obsolete and the entry offsets describe the
 * file as it is, so they must change together with it.
 */
#include "backend/box/box.h"

#include "backend/box/box_exception.h"
#include "backend/box/frame_codec.h"
#include "backend/box/platform_file.h"
#include "backend/logger.h"
#include "backend/platform/private_files.h"

#include <QDir>
#include <QTextStream>

#include <algorithm>
#include <filesystem>
#include <set>

namespace tolvic {

namespace {

constexpr auto kBoxExtension = ".box";
constexpr auto kCompactionExtension = ".boxc";
constexpr qint64 kCopyBufferSize = 64000;
constexpr qsizetype kWriteBufferSize = 4096;

void print(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
}

// std::filesystem takes wide strings on Windows and bytes elsewhere. QFile::encodeName gives the
// bytes QFile itself uses, so both APIs reach the same file.
std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

Box::Box(QString directory, QString name)
    : m_directory(std::move(directory))
    , m_name(std::move(name))
{
}

Box::~Box()
{
    if (m_open)
        close();
}

// Lowercasing makes names that differ only in case share one file, also on case-sensitive file
// systems.
QString Box::boxFilePath(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name.toLower() + QLatin1String(kBoxExtension));
}

QString Box::compactionFilePath(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name.toLower() + QLatin1String(kCompactionExtension));
}

QString Box::lockFilePath(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name.toLower() + QStringLiteral(".lock"));
}

QString Box::boxFilePath() const
{
    return boxFilePath(m_directory, m_name);
}

QString Box::compactionFilePath() const
{
    return compactionFilePath(m_directory, m_name);
}

QString Box::lockFilePath() const
{
    return lockFilePath(m_directory, m_name);
}

bool Box::isValidName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || !name.isValidUtf16())
        return false;
    // Backslash and colon are refused on every platform, not just on Windows where they separate
    // folders and drives.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QChar(0))
            return false;
    }
    return true;
}

std::shared_ptr<Box> Box::open(const QString &directory, const QString &name)
{
    // The name becomes a file name: one that could point elsewhere is refused before any file work.
    if (!isValidName(name))
        throw BoxException(QStringLiteral("A box name must be a plain file name."));
    std::shared_ptr<Box> box(new Box(directory, name.toLower()));

    // The lock is taken before any file of the box is touched, so that a second opener cannot
    // remove or rename the files of a box that is in use (a running compaction's, above all).
    box->m_lock.setFileName(box->lockFilePath());
    QString reason;
    if (!PrivateFiles::open(box->m_lock, QIODevice::WriteOnly | QIODevice::Truncate, &reason))
        throw BoxException(QStringLiteral("Cannot open the lock file of box \"%1\": %2").arg(box->m_name, reason));
    if (!PlatformFile::tryLockExclusive(box->m_lock)) {
        // Just the handle is closed here. The lock file stays, because it belongs to the opener
        // that holds the lock.
        box->m_lock.close();
        throw BoxException(QStringLiteral("The box \"%1\" is already open elsewhere: its lock is held.").arg(box->m_name));
    }

    try {
        const QString boxPath = box->boxFilePath();
        const QString compactionPath = box->compactionFilePath();
        // compact() renames its output over the box file as its last file step. While the box file
        // exists it is therefore complete, and a compaction file beside it is a leftover to drop;
        // a compaction file on its own is the data and is renamed into place.
        if (QFile::exists(boxPath)) {
            if (QFile::exists(compactionPath))
                QFile::remove(compactionPath);
        } else if (QFile::exists(compactionPath)) {
            print(QStringLiteral("Restoring compacted file."));
            if (!QFile::rename(compactionPath, boxPath))
                throw BoxException(QStringLiteral("Cannot restore the compacted file of box \"%1\".").arg(box->m_name));
        } else {
            QFile created(boxPath);
            if (!PrivateFiles::open(created, QIODevice::WriteOnly, &reason))
                throw BoxException(QStringLiteral("Cannot create box \"%1\": %2").arg(box->m_name, reason));
        }
        box->openDataFiles();
        box->m_open = true;
        box->load();
    } catch (...) {
        // The box never reaches the caller, so files and lock are given back here. Clearing m_open
        // keeps the destructor from closing a second time.
        box->closeDataFiles();
        box->releaseLock();
        box->m_open = false;
        throw;
    }
    return box;
}

// ReadWrite keeps the existing content, whereas QFile truncates on plain WriteOnly. Both handles
// are unbuffered, so the reader sees at once what the writer appended. m_end becomes the file
// size, which is where the next write starts.
void Box::openDataFiles()
{
    m_reader.setFileName(boxFilePath());
    m_writer.setFileName(boxFilePath());
    // The writer narrows a box file an earlier version left readable by others.
    QString reason;
    if (!PrivateFiles::open(m_writer, QIODevice::ReadWrite | QIODevice::Unbuffered, &reason))
        throw BoxException(QStringLiteral("Cannot write box \"%1\": %2").arg(m_name, reason));
    if (!m_reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        m_writer.close();
        throw BoxException(QStringLiteral("Cannot read box \"%1\": %2").arg(m_name, m_reader.errorString()));
    }
    m_end = m_writer.size();
}

void Box::closeDataFiles()
{
    m_reader.close();
    m_writer.close();
}

void Box::releaseLock()
{
    if (!m_lock.isOpen())
        return;
    PlatformFile::unlock(m_lock);
    m_lock.close();
    QFile::remove(lockFilePath());
}

void Box::load()
{
    if (!m_reader.seek(0))
        throw BoxException(QStringLiteral("Cannot read box \"%1\".").arg(m_name));
    const QByteArray bytes = m_reader.readAll();
    // A short read must fail here: the scan would take the missing part for a damaged end, and the
    // code below would then cut good frames off the file.
    if (bytes.size() != m_end)
        throw BoxException(QStringLiteral("Cannot read box \"%1\": %2").arg(m_name, m_reader.errorString()));

    const BoxFrameScan scan = FrameCodec::scan(bytes);
    for (const BoxFrame &frame : scan.frames) {
        auto it = m_entries.find(frame.key);
        // A frame without a value is a deletion. It makes the earlier frame of its key obsolete
        // but is not counted itself: put a, put a, delete a gives m_obsolete 2 and no entry.
        if (!frame.value) {
            if (it != m_entries.end()) {
                m_entries.erase(it);
                ++m_obsolete;
            }
            continue;
        }
        if (it != m_entries.end())
            ++m_obsolete;
        m_entries[frame.key] = Entry{*frame.value, frame.offset, frame.length};
    }

    // Everything from the first bad frame on is dropped. With 300 bytes and a bad offset of 240,
    // the file shrinks to 240 and the next write appends there, directly behind the last good
    // frame.
    if (scan.badOffset) {
        print(QStringLiteral("Recovering corrupted box."));
        if (!m_writer.resize(*scan.badOffset))
            throw BoxException(QStringLiteral("Cannot cut back the damaged end of box \"%1\": %2").arg(m_name, m_writer.errorString()));
        m_end = *scan.badOffset;
    }
}

// close() empties m_entries, so without this check a read from a closed box would look like a
// missing key instead of an error.
void Box::ensureOpen() const
{
    if (!m_open)
        throw BoxException(QStringLiteral("Box has already been closed."));
}

std::optional<BoxValue> Box::get(const BoxKey &key) const
{
    ensureOpen();
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.value;
}

bool Box::containsKey(const BoxKey &key) const
{
    ensureOpen();
    return m_entries.count(key) > 0;
}

std::vector<BoxKey> Box::keys() const
{
    ensureOpen();
    std::vector<BoxKey> result;
    result.reserve(m_entries.size());
    for (const auto &[key, entry] : m_entries)
        result.push_back(key);
    return result;
}

std::vector<BoxValue> Box::values() const
{
    ensureOpen();
    std::vector<BoxValue> result;
    result.reserve(m_entries.size());
    for (const auto &[key, entry] : m_entries)
        result.push_back(entry.value);
    return result;
}

int Box::length() const
{
    ensureOpen();
    return int(m_entries.size());
}

void Box::put(const BoxKey &key, const BoxValue &value)
{
    putAll({{key, value}});
}

void Box::putAll(const std::vector<std::pair<BoxKey, BoxValue>> &pairs)
{
    std::vector<std::pair<BoxKey, std::optional<BoxValue>>> changes;
    changes.reserve(pairs.size());
    for (const auto &[key, value] : pairs)
        changes.emplace_back(key, value);
    write(changes);
}

void Box::deleteKey(const BoxKey &key)
{
    deleteAll({key});
}

void Box::deleteAll(const std::vector<BoxKey> &keys)
{
    ensureOpen();
    std::vector<std::pair<BoxKey, std::optional<BoxValue>>> changes;
    std::set<BoxKey> deleted;
    for (const BoxKey &key : keys) {
        // The map does not change until write(), so a key listed twice would still be found the
        // second time; the set keeps it to one deletion frame.
        if (m_entries.count(key) > 0 && deleted.insert(key).second)
            changes.emplace_back(key, std::nullopt);
    }
    write(changes);
}

void Box::write(const std::vector<std::pair<BoxKey, std::optional<BoxValue>>> &changes)
{
    ensureOpen();

    // Every frame is encoded before anything changes, so a refused key leaves the box as it was.
    std::vector<QByteArray> frames;
    frames.reserve(changes.size());
    for (const auto &[key, value] : changes)
        frames.push_back(FrameCodec::encode(key, value));
    if (frames.empty())
        return;

    struct Undo {
        BoxKey key;
        std::optional<Entry> previous;
    };
    // Holds the state before each change, in order. If one write puts key a twice over an old
    // value, the records are old, then first new value; undoing them from the back ends with the
    // old value.
    std::vector<Undo> undo;
    undo.reserve(changes.size());
    const int obsoleteBefore = m_obsolete;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto &[key, value] = changes[i];
        auto it = m_entries.find(key);
        undo.push_back(Undo{key, it != m_entries.end() ? std::optional<Entry>(it->second) : std::nullopt});
        if (value) {
            if (it != m_entries.end())
                ++m_obsolete;
            // The offset is unknown until the file write succeeds, so -1 stands in. The loop after
            // the write must replace it before compaction runs, which seeks to these offsets.
            m_entries[key] = Entry{*value, -1, frames[i].size()};
        } else if (it != m_entries.end()) {
            m_entries.erase(it);
            ++m_obsolete;
        }
    }

    QByteArray buffer;
    buffer.reserve(kWriteBufferSize);
    for (const QByteArray &frame : frames) {
        // Growth at least doubles the capacity, so many small frames cause few copies. With
        // capacity 4096, 4000 bytes held and a frame of 200, 4200 does not fit and 8192 is
        // reserved.
        if (buffer.size() + frame.size() > buffer.capacity())
            buffer.reserve(std::max(buffer.capacity() * 2, buffer.size() + frame.size()));
        buffer.append(frame);
    }

    const bool written = m_writer.seek(m_end) && m_writer.write(buffer) == buffer.size();
    if (!written) {
        const QString reason = m_writer.errorString();
        // A partly written buffer is cut off, so the next write does not land behind a torn frame.
        m_writer.resize(m_end);
        m_writer.seek(m_end);
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            if (it->previous)
                m_entries[it->key] = *it->previous;
            else
                m_entries.erase(it->key);
        }
        m_obsolete = obsoleteBefore;
        throw BoxException(QStringLiteral("Cannot write box \"%1\": %2").arg(m_name, reason));
    }

    // Offsets follow from the frame sizes. With m_end at 500 and frames of 30 and 20 bytes, the
    // entries get 500 and 530, and m_end becomes 550.
    qint64 offset = m_end;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].second) {
            // Frames are visited in order, so the last frame of a key within one write wins.
            auto it = m_entries.find(changes[i].first);
            if (it != m_entries.end())
                it->second.offset = offset;
        }
        offset += frames[i].size();
    }
    m_end = offset;

    compactIfNeeded();
}

void Box::compactIfNeeded()
{
    // An empty box counts as exceeding, which also avoids dividing by zero. With 61 obsolete
    // frames, 400 keys give 0.1525 and compact, while 410 give about 0.149 and do not; 60 obsolete
    // frames never suffice.
    const int present = int(m_entries.size());
    const bool exceeds = present == 0 || double(m_obsolete) / double(present) > 0.15;
    if (m_obsolete <= 60 || !exceeds)
        return;
    try {
        compact();
    } catch (const std::exception &error) {
        // The write itself succeeded; the box keeps its longer file and tries again after the next write.
        logger().w(QStringLiteral("Compaction of box %1 failed").arg(m_name), QString::fromUtf8(error.what()));
    }
}

void Box::compact()
{
    ensureOpen();
    if (m_compacting)
        return;
    m_compacting = true;
    // Clears the flag on every way out, exceptions included; a flag left set would turn all later
    // compactions into silent no-ops.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_compacting};

    // The pointers stay valid because std::map does not move its nodes and nothing is inserted or
    // erased before the offsets are rewritten. Sorting by offset keeps the frames in file order
    // and lets the copy read forward.
    std::vector<std::pair<qint64, Entry *>> live;
    live.reserve(m_entries.size());
    for (auto &[key, entry] : m_entries)
        live.emplace_back(entry.offset, &entry);
    std::sort(live.begin(), live.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    const QString compactionPath = compactionFilePath();
    QFile out(compactionPath);
    QString reason;
    if (!PrivateFiles::open(out, QIODevice::WriteOnly | QIODevice::Truncate, &reason))
        throw BoxException(QStringLiteral("Could not compact box: %1").arg(reason));
    try {
        QByteArray buffer(kCopyBufferSize, Qt::Uninitialized);
        for (const auto &[offset, entry] : live) {
            if (!m_reader.seek(offset))
                throw BoxException(QStringLiteral("Could not compact box: Unexpected EOF."));
            // Long frames are copied in pieces: 150000 bytes go as 64000, 64000 and 22000.
            qint64 remaining = entry->length;
            while (remaining > 0) {
                const qint64 chunk = std::min(remaining, kCopyBufferSize);
                if (m_reader.read(buffer.data(), chunk) != chunk)
                    throw BoxException(QStringLiteral("Could not compact box: Unexpected EOF."));
                if (out.write(buffer.constData(), chunk) != chunk)
                    throw BoxException(QStringLiteral("Could not compact box: %1").arg(out.errorString()));
                remaining -= chunk;
            }
        }
        // The new file must be on the disk before it replaces the old one: a power loss right
        // after the rename would otherwise leave an empty or partial box.
        if (!PlatformFile::sync(out))
            throw BoxException(QStringLiteral("Could not compact box: %1").arg(out.errorString()));
        out.close();
    } catch (...) {
        out.close();
        QFile::remove(compactionPath);
        throw;
    }

    // Both handles are closed first: Windows does not replace a file held open this way, and
    // elsewhere they would go on using the old file. std::filesystem::rename overwrites the
    // target, which QFile::rename refuses to do.
    closeDataFiles();
    std::error_code error;
    std::filesystem::rename(nativePath(compactionPath), nativePath(boxFilePath()), error);
    if (!error)
        PlatformFile::syncDirectory(m_directory);
    else
        QFile::remove(compactionPath);
    // The files are reopened even when the rename failed, so the box carries on with its old file
    // and unchanged offsets before the error is thrown. If reopening fails, the box counts as
    // closed and gives up its lock.
    try {
        openDataFiles();
    } catch (...) {
        m_open = false;
        releaseLock();
        throw;
    }
    if (error)
        throw BoxException(QStringLiteral("Could not compact box: %1").arg(QString::fromStdString(error.message())));

    // The new file holds the live frames back to back in the order of `live`. Lengths 40, 25 and
    // 30 get offsets 0, 40 and 65; openDataFiles() has already set m_end to 95.
    qint64 offset = 0;
    for (const auto &[oldOffset, entry] : live) {
        entry->offset = offset;
        offset += entry->length;
    }
    m_obsolete = 0;
}

void Box::close()
{
    if (!m_open)
        return;
    // Cleared first, so a second call, such as the destructor's after an explicit close, returns
    // early. The lock goes after the data files, so the next opener does not meet handles still in
    // use here.
    m_open = false;
    closeDataFiles();
    releaseLock();
    m_entries.clear();
}

} // namespace tolvic
