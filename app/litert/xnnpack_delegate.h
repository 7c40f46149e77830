#pragma once

#include "litert/delegate.h"

namespace tolvic {

class XNNPackDelegateOptions;

// The library's accelerated CPU delegate. It must outlive every interpreter built with options that
// hold it: the owner closes those interpreters first, then deletes the delegate. A delegate
// destroyed without delete_() deletes itself.
class XNNPackDelegate : public Delegate {
public:
    explicit XNNPackDelegate(const XNNPackDelegateOptions &options);
    ~XNNPackDelegate() override;
    XNNPackDelegate(const XNNPackDelegate &) = delete;
    XNNPackDelegate &operator=(const XNNPackDelegate &) = delete;

    bool isDeleted() const { return m_deleted; }
    // A second call fails with "XNNPackDelegate already deleted.".
    void delete_();

private:
    bool m_deleted = false;
};

} // namespace tolvic
