/*
 * Creates the accelerated delegate from an options record through the thread's bindings and
 * deletes it at most once, either by an explicit delete_() or in the destructor.
 */
#include "litert/xnnpack_delegate.h"

#include "litert/litert_errors.h"
#include "litert/tensorflow_lite_bindings.h"
#include "litert/xnnpack_delegate_options.h"

namespace tolvic {

namespace {

TfLiteDelegate *createDelegate(const XNNPackDelegateOptions &options)
{
    if (options.record() == nullptr)
        throw TfLiteStateError(QStringLiteral("XNNPackDelegate already deleted."));
    return tfliteBinding().TfLiteXNNPackDelegateCreate(options.record());
}

} // namespace

XNNPackDelegate::XNNPackDelegate(const XNNPackDelegateOptions &options)
    : Delegate(createDelegate(options))
{
}

XNNPackDelegate::~XNNPackDelegate()
{
    if (!m_deleted) {
        // delete_() can throw when it needs the bindings, and an exception leaving a destructor
        // would end the program.
        try {
            delete_();
        } catch (...) {
        }
    }
}

void XNNPackDelegate::delete_()
{
    if (m_deleted)
        throw TfLiteStateError(QStringLiteral("XNNPackDelegate already deleted."));
    if (m_handle != nullptr)
        tfliteBinding().TfLiteXNNPackDelegateDelete(m_handle);
    m_handle = nullptr;
    m_deleted = true;
}

} // namespace tolvic
