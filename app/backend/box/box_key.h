#pragma once

#include <QString>

#include <compare>
#include <variant>

namespace tolvic {

// A key of a box: an unsigned 32-bit integer or a text. Integer keys sort before text keys;
// texts sort by their UTF-16 code units.
class BoxKey {
public:
    BoxKey(quint32 value)
        : m_key(value)
    {
    }
    BoxKey(QString text)
        : m_key(std::move(text))
    {
    }
    BoxKey(const char *text)
        : m_key(QString::fromUtf8(text))
    {
    }

    bool isInt() const { return std::holds_alternative<quint32>(m_key); }
    quint32 intValue() const { return isInt() ? std::get<quint32>(m_key) : 0; }
    QString text() const { return isInt() ? QString() : std::get<QString>(m_key); }

    bool operator==(const BoxKey &other) const { return m_key == other.m_key; }
    bool operator<(const BoxKey &other) const
    {
        if (isInt() != other.isInt())
            return isInt();
        if (isInt())
            return intValue() < other.intValue();
        return std::get<QString>(m_key) < std::get<QString>(other.m_key);
    }

private:
    std::variant<quint32, QString> m_key;
};

} // namespace tolvic
