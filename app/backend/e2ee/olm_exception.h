#pragma once

#include "backend/text_exception.h"

namespace tolvic {

// A failure reported by the Olm library; the text is the library's error name
// ("BAD_MESSAGE_MAC", "BAD_ACCOUNT_KEY", ...), never key or message material.
class OlmException : public TextException {
public:
    using TextException::TextException;
};

} // namespace tolvic
