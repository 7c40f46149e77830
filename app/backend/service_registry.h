#pragma once

#include "backend/text_exception.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace tolvic {

class ServiceNotFoundException : public TextException {
public:
    using TextException::TextException;
};

// Type-keyed singletons: the only way screens and services reach each other.
// Instances are shared_ptrs so a running task can hold what sign-out removes.
class ServiceRegistry {
public:
    static ServiceRegistry &instance();

    // Registers `value` under T at once, replacing an earlier registration.
    template<typename T>
    std::shared_ptr<T> put(std::shared_ptr<T> value, bool permanent = false)
    {
        m_entries[typeid(T)] = Entry{value, {}, permanent};
        return value;
    }

    // Registers a factory that runs at the first lookup of T.
    template<typename T>
    void lazyPut(std::function<std::shared_ptr<T>()> factory)
    {
        m_entries[typeid(T)] = Entry{nullptr, [factory = std::move(factory)]() -> std::shared_ptr<void> { return factory(); }, false};
    }

    // Registers the result of an asynchronous factory once it is ready.
    template<typename T>
    QCoro::Task<std::shared_ptr<T>> putAsync(std::function<QCoro::Task<std::shared_ptr<T>>()> factory, bool permanent = false)
    {
        auto value = co_await factory();
        co_return put<T>(std::move(value), permanent);
    }

    // The instance registered under T; fails with ServiceNotFoundException when there is none.
    template<typename T>
    std::shared_ptr<T> find()
    {
        auto value = tryFind<T>();
        if (!value)
            throw ServiceNotFoundException(QStringLiteral("No service is registered as ") + QString::fromLatin1(typeid(T).name()));
        return value;
    }

    template<typename T>
    std::shared_ptr<T> tryFind()
    {
        auto it = m_entries.find(typeid(T));
        if (it == m_entries.end())
            return nullptr;
        if (!it->second.instance && it->second.factory)
            it->second.instance = it->second.factory();
        return std::static_pointer_cast<T>(it->second.instance);
    }

    template<typename T>
    bool isRegistered() const
    {
        return m_entries.count(typeid(T)) > 0;
    }

    // Removes the registration of T (permanent ones too); no-op when absent.
    template<typename T>
    void remove()
    {
        m_entries.erase(typeid(T));
    }

    // Drops every registration that is not permanent.
    void reset(bool includePermanent = false);

private:
    struct Entry {
        std::shared_ptr<void> instance;
        std::function<std::shared_ptr<void>()> factory;
        bool permanent = false;
    };
    std::unordered_map<std::type_index, Entry> m_entries;
};

} // namespace tolvic
