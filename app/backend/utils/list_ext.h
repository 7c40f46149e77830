#pragma once

#include <QList>

#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvic {

// A map that keeps its keys in the order they first appeared.
template<typename K, typename V>
class InsertionOrderedMap {
public:
    V &operator[](const K &key)
    {
        for (auto &entry : m_entries) {
            if (entry.first == key)
                return entry.second;
        }
        m_entries.emplace_back(key, V{});
        return m_entries.back().second;
    }
    const V *find(const K &key) const
    {
        for (const auto &entry : m_entries) {
            if (entry.first == key)
                return &entry.second;
        }
        return nullptr;
    }
    QList<K> keys() const
    {
        QList<K> result;
        for (const auto &entry : m_entries)
            result.append(entry.first);
        return result;
    }
    qsizetype size() const { return static_cast<qsizetype>(m_entries.size()); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    std::vector<std::pair<K, V>> m_entries;
};

// Groups elements by key; keys in order of first appearance, each group in list order.
template<typename T, typename KeyOf>
auto groupBy(const QList<T> &list, KeyOf keyOf)
{
    using K = std::decay_t<std::invoke_result_t<KeyOf, const T &>>;
    InsertionOrderedMap<K, QList<T>> groups;
    for (const auto &element : list)
        groups[keyOf(element)].append(element);
    return groups;
}

} // namespace tolvic
