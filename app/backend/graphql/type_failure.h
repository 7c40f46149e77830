#pragma once

#include <stdexcept>
#include <string>

namespace tolvic {

// A server answer whose JSON does not have the shape the operation selected: a missing non-null
// key, or a value of the wrong JSON type. The text names the key and the expected kind only,
// never the value.
class TypeFailure : public std::runtime_error {
public:
    explicit TypeFailure(const std::string &what)
        : std::runtime_error(what)
    {
    }
};

} // namespace tolvic
