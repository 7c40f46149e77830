/*
 * Holds sessions in a map by row id, and the same ids in a list by recency; each entry carries its
 * list iterator, so both containers must change together. A session moves out through take() and
 * returns through put(), which places it at the front.
 */
#include "backend/e2ee/olm_session_cache.h"

#include "backend/e2ee/olm_backend.h"

namespace tolvic {

OlmSessionCache::OlmSessionCache(std::size_t capacity)
    : m_capacity(capacity == 0 ? 1 : capacity)
{
}

// Defaulted here because deleting the entries' sessions needs the complete OlmSessionObject type.
OlmSessionCache::~OlmSessionCache() = default;

std::unique_ptr<OlmSessionObject> OlmSessionCache::take(std::type_index backEnd, const QString &rowId, const QString &pickle)
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end())
        return nullptr;
    std::unique_ptr<OlmSessionObject> session;
    if (it->second.backEnd == backEnd && it->second.pickle == pickle) {
        session = std::move(it->second.session);
        ++m_hits;
    }
    // Taken or stale: either way the entry no longer stands for the stored row.
    m_order.erase(it->second.order);
    m_entries.erase(it);
    return session;
}

void OlmSessionCache::put(std::type_index backEnd, const QString &rowId, QString pickle, std::unique_ptr<OlmSessionObject> session)
{
    if (!session)
        return;
    const auto existing = m_entries.find(rowId);
    if (existing != m_entries.end()) {
        m_order.erase(existing->second.order);
        m_entries.erase(existing);
    }
    // Makes room before inserting: with capacity 2 and order b, a, putting c drops a and leaves c,
    // b.
    while (m_entries.size() >= m_capacity && !m_order.empty()) {
        m_entries.erase(m_order.back());
        m_order.pop_back();
    }
    m_order.push_front(rowId);
    m_entries.emplace(rowId, Entry{backEnd, std::move(pickle), std::move(session), m_order.begin()});
}

void OlmSessionCache::clear()
{
    m_entries.clear();
    m_order.clear();
}

} // namespace tolvic
