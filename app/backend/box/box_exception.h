#pragma once

#include "backend/text_exception.h"

namespace tolvic {

// A failure of the box store: a file that cannot be read or written, a malformed frame,
// a refused key, or use of a box that is not open.
class BoxException : public TextException {
public:
    using TextException::TextException;
};

} // namespace tolvic
