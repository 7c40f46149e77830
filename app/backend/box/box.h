#pragma once

#include "backend/box/box_key.h"
#include "backend/box/box_value.h"

#include <QFile>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvic {

// One open box: every present key and its value in memory, kept in an append-only file of
// checksummed frames. Reads come from memory; each write appends its frames in one piece,
// and all file work of a box runs one step at a time on the calling thread.
class Box {
public:
    ~Box();
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    // Opens box `name` in `directory`, creating its file when missing. Fails with
    // BoxException when the name is not a plain file name (below), when another opening holds
    // the box's lock or when a frame cannot be read.
    static std::shared_ptr<Box> open(const QString &directory, const QString &name);

    // A name that stays inside the home directory: not empty, not "." or "..", without a path
    // separator, a drive colon or a NUL, and valid UTF-16.
    static bool isValidName(const QString &name);

    // The lowercased name the files are named after.
    const QString &name() const { return m_name; }
    bool isOpen() const { return m_open; }

    std::optional<BoxValue> get(const BoxKey &key) const;
    bool containsKey(const BoxKey &key) const;
    // Present keys and their values, in key order.
    std::vector<BoxKey> keys() const;
    std::vector<BoxValue> values() const;
    int length() const;

    // One write for all pairs, in order. The in-memory view changes before the file is written;
    // when the write fails, the previous values come back and BoxException is thrown.
    void put(const BoxKey &key, const BoxValue &value);
    void putAll(const std::vector<std::pair<BoxKey, BoxValue>> &pairs);
    // One write of deletion frames for the keys that are present; nothing when none is.
    void deleteKey(const BoxKey &key);
    void deleteAll(const std::vector<BoxKey> &keys);

    // Rewrites the file with the live frames only. Runs by itself after a write once the
    // file holds more than 60 obsolete frames and they exceed 15% of the present keys.
    void compact();

    // Frames in the file that a later frame replaced or deleted.
    int obsoleteFrames() const { return m_obsolete; }

    // Closes the files and removes the lock file. Every later use of the box fails.
    void close();

    QString boxFilePath() const;
    QString compactionFilePath() const;
    QString lockFilePath() const;

    static QString boxFilePath(const QString &directory, const QString &name);
    static QString compactionFilePath(const QString &directory, const QString &name);
    static QString lockFilePath(const QString &directory, const QString &name);

private:
    struct Entry {
        BoxValue value;
        qint64 offset = 0;
        qint64 length = 0;
    };

    Box(QString directory, QString name);
    void ensureOpen() const;
    void openDataFiles();
    void closeDataFiles();
    void load();
    void write(const std::vector<std::pair<BoxKey, std::optional<BoxValue>>> &changes);
    void compactIfNeeded();
    void releaseLock();

    QString m_directory;
    QString m_name;
    QFile m_reader;
    QFile m_writer;
    QFile m_lock;
    std::map<BoxKey, Entry> m_entries;
    qint64 m_end = 0;
    int m_obsolete = 0;
    bool m_open = false;
    bool m_compacting = false;
};

} // namespace tolvic
