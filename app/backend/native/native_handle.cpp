/*
 * Implements a move-only owner of one library reference. While m_value is set, this object owes
 * one decrement; moving or disposing empties it, which passes on or settles that debt.
 */
#include "backend/native/native_handle.h"

#include "backend/native/native_exceptions.h"

#include <utility>

namespace tolvic {

NativeHandle::NativeHandle(uint64_t value, ReferenceFunction increment, ReferenceFunction decrement)
    : m_value(value)
    , m_increment(increment)
    , m_decrement(decrement)
{
}

NativeHandle::~NativeHandle()
{
    dispose();
}

// Moving a std::optional leaves the source engaged, so exchange empties it; otherwise both handles
// would decrement.
NativeHandle::NativeHandle(NativeHandle &&other) noexcept
    : m_value(std::exchange(other.m_value, std::nullopt))
    , m_increment(other.m_increment)
    , m_decrement(other.m_decrement)
{
}

NativeHandle &NativeHandle::operator=(NativeHandle &&other) noexcept
{
    if (this != &other) {
        // Drops the reference held so far before the new value overwrites it.
        dispose();
        m_value = std::exchange(other.m_value, std::nullopt);
        m_increment = other.m_increment;
        m_decrement = other.m_decrement;
    }
    return *this;
}

void NativeHandle::dispose()
{
    if (!m_value)
        return;
    const uint64_t value = *m_value;
    m_value.reset();
    if (m_decrement != nullptr)
        m_decrement(value);
}

// Only reads the value; the reference for the call is taken separately by retainForCall.
uint64_t NativeHandle::valueForCall(const char *kind) const
{
    if (!m_value)
        throw NativePanicException(QStringLiteral("%1 handle used after release").arg(QLatin1String(kind)));
    return *m_value;
}

void NativeHandle::retainForCall() const
{
    if (m_value && m_increment != nullptr)
        m_increment(*m_value);
}

} // namespace tolvic
