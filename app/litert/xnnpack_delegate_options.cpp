/*
 * Holds a heap copy of the library's default delegate options with the caller's thread count
 * written over the default.
 */
#include "litert/xnnpack_delegate_options.h"

#include "litert/litert_errors.h"
#include "litert/tensorflow_lite_bindings.h"

#include <cstdlib>

namespace tolvic {

XNNPackDelegateOptions::XNNPackDelegateOptions(int numThreads)
{
    // Fetched before the allocation: if the bindings throw, there is no record yet to leak, as a
    // constructor that throws never runs its destructor.
    const TfLiteXNNPackDelegateOptions defaults = tfliteBinding().TfLiteXNNPackDelegateOptionsDefault();
    m_record = static_cast<TfLiteXNNPackDelegateOptions *>(std::calloc(1, sizeof(TfLiteXNNPackDelegateOptions)));
    if (m_record == nullptr)
        throw TfLiteStateError(QStringLiteral("unallocated"));
    *m_record = defaults;
    m_record->numThreads = numThreads;
}

XNNPackDelegateOptions::~XNNPackDelegateOptions()
{
    std::free(m_record);
}

void XNNPackDelegateOptions::delete_()
{
    if (m_deleted)
        throw TfLiteStateError(QStringLiteral("XNNPackDelegate already deleted."));
    std::free(m_record);
    // Null tells record()'s callers of the deletion and makes the destructor's free() do nothing.
    m_record = nullptr;
    m_deleted = true;
}

} // namespace tolvic
