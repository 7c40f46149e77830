#pragma once

#include "backend/server_exceptions.h"

namespace tolvic {

// The error kinds of the inference layer. Their texts are fixed by the callers; these types only
// say which kind of failure it was.

// A bad argument: bytes that are no model, an index out of range, an element of the wrong kind.
class TfLiteArgumentError : public TextException {
public:
    using TextException::TextException;
};

// An operation in the wrong state, or a status other than success from the library.
class TfLiteStateError : public TextException {
public:
    using TextException::TextException;
};

// Something the layer cannot do here: a missing library, an element type without a conversion.
class TfLiteUnsupportedError : public TextException {
public:
    using TextException::TextException;
};

// A function the library does not export; the text is the platform's lookup error.
class TfLiteSymbolLookupError : public TextException {
public:
    using TextException::TextException;
};

// A value that should be there is not (an output of a run without a destination).
class TfLiteAbsentValueError : public TextException {
public:
    using TextException::TextException;
};

// An element that does not suit the tensor's type.
class ByteConversionError : public TfLiteArgumentError {
public:
    using TfLiteArgumentError::TfLiteArgumentError;
};

} // namespace tolvic
