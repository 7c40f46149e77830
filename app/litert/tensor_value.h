#pragma once

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <variant>
#include <vector>

namespace tolvic {

// A value moved into or out of a tensor: nothing, an integer, a real, a text, raw bytes (a byte
// list, or a shared byte buffer that is written in place), or a list of such values. A tensor of
// shape [d0, d1, ..., dn] is a list of d0 lists of d1 lists ... of dn elements, row-major.
class TensorValue {
public:
    using List = std::vector<TensorValue>;
    using ByteList = std::vector<uint8_t>;
    // Copies of a byte buffer value share the buffer.
    using ByteBuffer = std::shared_ptr<std::vector<uint8_t>>;

    TensorValue() = default;
    TensorValue(int value)
        : m_value(static_cast<int64_t>(value))
    {
    }
    TensorValue(int64_t value)
        : m_value(value)
    {
    }
    TensorValue(double value)
        : m_value(value)
    {
    }
    TensorValue(const char *text)
        : m_value(QString::fromUtf8(text))
    {
    }
    TensorValue(const QString &text)
        : m_value(text)
    {
    }
    TensorValue(ByteList bytes)
        : m_value(std::move(bytes))
    {
    }
    TensorValue(ByteBuffer buffer)
        : m_value(std::move(buffer))
    {
    }
    TensorValue(List list)
        : m_value(std::move(list))
    {
    }

    static TensorValue list(std::initializer_list<TensorValue> items) { return TensorValue(List(items)); }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    bool isInteger() const { return std::holds_alternative<int64_t>(m_value); }
    bool isReal() const { return std::holds_alternative<double>(m_value); }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isText() const { return std::holds_alternative<QString>(m_value); }
    bool isByteList() const { return std::holds_alternative<ByteList>(m_value); }
    bool isByteBuffer() const { return std::holds_alternative<ByteBuffer>(m_value); }
    bool isList() const { return std::holds_alternative<List>(m_value); }

    int64_t toInteger() const { return std::get<int64_t>(m_value); }
    double toReal() const { return std::get<double>(m_value); }
    // An integer or a real, as a real.
    double toNumber() const { return isInteger() ? static_cast<double>(toInteger()) : toReal(); }
    const QString &toText() const { return std::get<QString>(m_value); }
    const ByteList &toByteList() const { return std::get<ByteList>(m_value); }
    ByteList &toByteList() { return std::get<ByteList>(m_value); }
    const ByteBuffer &toByteBuffer() const { return std::get<ByteBuffer>(m_value); }
    const List &toList() const { return std::get<List>(m_value); }
    List &toList() { return std::get<List>(m_value); }

    // The value's kind as error texts name it.
    QString typeName() const;

    bool operator==(const TensorValue &other) const;
    bool operator!=(const TensorValue &other) const { return !(*this == other); }

private:
    std::variant<std::monostate, int64_t, double, QString, ByteList, ByteBuffer, List> m_value;
};

// Shapes in messages: "[1, 256, 256, 3]".
QString shapeToString(const std::vector<int> &shape);

} // namespace tolvic
