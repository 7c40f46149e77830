#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvic {

// The inference library's C types as the binding layer sees them: opaque handles, a signed 32-bit
// status (0 is success) and the delegate's options record, which is opaque apart from its first
// field, the signed 32-bit thread count.
struct TfLiteModel;
struct TfLiteInterpreterOptions;
struct TfLiteInterpreter;
struct TfLiteTensor;
struct TfLiteDelegate;
struct TfLiteRegistration;

using TfLiteStatus = int32_t;

struct TfLiteXNNPackDelegateOptions {
    int32_t numThreads;
    unsigned char rest[52];
};
static_assert(sizeof(TfLiteXNNPackDelegateOptions) == 56, "the library returns a 56-byte record");

} // namespace tolvic
