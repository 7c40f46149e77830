// Reference-counted objects handed out to the caller as 64-bit handles.
#pragma once

#include "wire.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tolvic_native {

uint64_t nextHandleValue();

template<typename T>
class Registry {
public:
    // The caller owns the one reference of a new object.
    uint64_t add(std::shared_ptr<T> object)
    {
        const uint64_t id = nextHandleValue();
        std::lock_guard lock(m_mutex);
        m_entries.emplace(id, Entry{std::move(object), 1});
        return id;
    }
    std::shared_ptr<T> find(uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            throw Panic("unknown or released handle");
        return it->second.object;
    }
    void increment(uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it != m_entries.end())
            ++it->second.references;
    }
    void decrement(uint64_t id)
    {
        std::shared_ptr<T> last;
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        if (--it->second.references == 0) {
            last = std::move(it->second.object);
            m_entries.erase(it);
        }
    }
    int64_t size()
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int64_t>(m_entries.size());
    }

private:
    struct Entry {
        std::shared_ptr<T> object;
        int64_t references;
    };
    std::mutex m_mutex;
    std::unordered_map<uint64_t, Entry> m_entries;
};

// Drops the references that handle arguments brought into a call once the call ends.
class CallScope {
public:
    CallScope() = default;
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    ~CallScope()
    {
        for (auto &release : m_releases)
            release();
    }
    // Arranges for the reference that handle argument `id` brought in to be dropped when the call
    // ends, whatever happens after, and answers `id`. A call with several handles adopts all of
    // them before it looks any up: a lookup that fails must not strand the references after it.
    template<typename T>
    uint64_t adopt(Registry<T> &registry, uint64_t id)
    {
        m_releases.push_back([&registry, id] { registry.decrement(id); });
        return id;
    }
    // The object of a call's only handle argument.
    template<typename T>
    std::shared_ptr<T> take(Registry<T> &registry, uint64_t id)
    {
        return registry.find(adopt(registry, id));
    }

private:
    std::vector<std::function<void()>> m_releases;
};

} // namespace tolvic_native
