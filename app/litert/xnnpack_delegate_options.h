#pragma once

#include "litert/tflite_c_types.h"

namespace tolvic {

// The delegate's native 56-byte options record: the library's defaults with the thread count set.
class XNNPackDelegateOptions {
public:
    explicit XNNPackDelegateOptions(int numThreads);
    ~XNNPackDelegateOptions();
    XNNPackDelegateOptions(const XNNPackDelegateOptions &) = delete;
    XNNPackDelegateOptions &operator=(const XNNPackDelegateOptions &) = delete;

    // The record, or null once deleted.
    const TfLiteXNNPackDelegateOptions *record() const { return m_record; }
    bool isDeleted() const { return m_deleted; }

    // Frees the record; a second call fails with "XNNPackDelegate already deleted.".
    void delete_();

private:
    TfLiteXNNPackDelegateOptions *m_record = nullptr;
    bool m_deleted = false;
};

} // namespace tolvic
