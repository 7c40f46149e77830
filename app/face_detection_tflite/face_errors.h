#pragma once

#include "backend/text_exception.h"

namespace tolvic::face_detection_tflite {

// An operation in the wrong state: a missing model, a crop that cannot be cut, a disposed worker.
class FaceStateError : public TextException {
public:
    using TextException::TextException;
};

// A bad argument: vectors of different lengths, mask data of the wrong size.
class FaceArgumentError : public TextException {
public:
    using TextException::TextException;
};

// A value of the wrong type in a map or a message.
class FaceTypeError : public TextException {
public:
    using TextException::TextException;
};

// A wait that ran out of time.
class FaceTimeoutError : public TextException {
public:
    using TextException::TextException;
};

} // namespace tolvic::face_detection_tflite
