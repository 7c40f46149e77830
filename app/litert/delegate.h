#pragma once

#include "litert/tflite_c_types.h"

namespace tolvic {

// The base of delegates: a native delegate handle.
class Delegate {
public:
    virtual ~Delegate() = default;
    TfLiteDelegate *handle() const { return m_handle; }

protected:
    explicit Delegate(TfLiteDelegate *handle)
        : m_handle(handle)
    {
    }
    TfLiteDelegate *m_handle;
};

} // namespace tolvic
