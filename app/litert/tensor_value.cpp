/*
 * Names, compares and prints the values that move through tensors.
 */
#include "litert/tensor_value.h"

#include <QStringList>

namespace tolvic {

QString TensorValue::typeName() const
{
    // The numbers follow the order of the alternatives in m_value; reordering them there changes
    // the names here.
    switch (m_value.index()) {
    case 0:
        return QStringLiteral("null");
    case 1:
        return QStringLiteral("int");
    case 2:
        return QStringLiteral("double");
    case 3:
        return QStringLiteral("String");
    case 4:
        return QStringLiteral("Uint8List");
    case 5:
        return QStringLiteral("ByteBuffer");
    default:
        return QStringLiteral("List");
    }
}

bool TensorValue::operator==(const TensorValue &other) const
{
    // The variant would compare two buffers by pointer, so their contents are compared instead;
    // two null buffers are equal.
    if (isByteBuffer() && other.isByteBuffer()) {
        const auto &a = toByteBuffer();
        const auto &b = other.toByteBuffer();
        return a == b || (a && b && *a == *b);
    }
    // Kinds must match too: integer 1 differs from real 1.0.
    return m_value == other.m_value;
}

QString shapeToString(const std::vector<int> &shape)
{
    QStringList parts;
    for (int extent : shape)
        parts << QString::number(extent);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace tolvic
