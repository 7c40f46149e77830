/*
 * Writes a tensor value as one line of text, calling itself for nested lists, and marks reals with
 * an r so that 1 and 1r differ in a failure message.
 */
#pragma once

#include "litert/tensor_value.h"

#include <ostream>

namespace tolvic {

// Readable GoogleTest output for nested tensor values.
inline void PrintTo(const TensorValue &value, std::ostream *os)
{
    if (value.isList()) {
        *os << '[';
        const auto &items = value.toList();
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                *os << ", ";
            // Prints at most 16 items on each level, then the total: a list of 20 ends in "... 20
            // items]".
            if (i == 16) {
                *os << "... " << items.size() << " items";
                break;
            }
            // Nested lists get their own brackets and their own limit.
            PrintTo(items[i], os);
        }
        *os << ']';
    } else if (value.isInteger()) {
        *os << value.toInteger();
    } else if (value.isReal()) {
        *os << value.toReal() << 'r';
    } else if (value.isText()) {
        *os << '"' << value.toText().toStdString() << '"';
    } else if (value.isByteList()) {
        *os << "bytes(" << value.toByteList().size() << ')';
    } else if (value.isByteBuffer()) {
        *os << "buffer(" << (value.toByteBuffer() ? value.toByteBuffer()->size() : 0) << ')';
    } else {
        *os << "null";
    }
}

} // namespace tolvic
