#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <list>
#include <memory>
#include <typeindex>
#include <map>

namespace tolvic {

class OlmSessionObject;

// Unpickled Olm sessions of one sign-in, kept between encryption steps so that a session is not
// unsealed again for every message. The stored pickle stays the truth: an entry is handed out only
// for the very pickle it was read from or last wrote, so a change that was never committed (or a
// newer pickle written by another process) makes the entry useless and the stored pickle is read.
// Entries belong to one back end (sessions of another back end are never mixed in). Used on the
// event loop's thread, under the encryption state lock. The least recently used entries go first
// once `capacity` is reached.
class OlmSessionCache {
public:
    explicit OlmSessionCache(std::size_t capacity = 2048);
    ~OlmSessionCache();
    OlmSessionCache(const OlmSessionCache &) = delete;
    OlmSessionCache &operator=(const OlmSessionCache &) = delete;

    // The session of the stored row `rowId` whose pickle is `pickle`, taken out of the cache (the
    // caller gives it back with put() once it has its new pickle); none when absent or different.
    std::unique_ptr<OlmSessionObject> take(std::type_index backEnd, const QString &rowId, const QString &pickle);
    // Keeps `session` as the row's session whose pickle is `pickle`.
    void put(std::type_index backEnd, const QString &rowId, QString pickle, std::unique_ptr<OlmSessionObject> session);
    void clear();
    std::size_t size() const { return m_entries.size(); }
    // Sessions handed out without unsealing their pickle, since the cache was made.
    std::size_t hits() const { return m_hits; }

private:
    struct Entry {
        std::type_index backEnd;
        QString pickle;
        std::unique_ptr<OlmSessionObject> session;
        std::list<QString>::iterator order;
    };

    std::size_t m_capacity;
    std::size_t m_hits = 0;
    std::list<QString> m_order; // most recently used first
    std::map<QString, Entry> m_entries;
};

} // namespace tolvic
