#pragma once

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tolvic {

// The keys under which account and session pickles are sealed and read.
struct PickleKeys {
    // 32 bytes, made once per installation; everything written is sealed under it.
    QByteArray installationKey;
    // 32 bytes, only read: pickles of older versions were sealed under it. Absent when not configured.
    std::optional<QByteArray> legacyStaticKey;
};

class PickleKeySource {
public:
    virtual ~PickleKeySource() = default;
    // Reads the keys from secure storage, creating the installation key on first use.
    virtual QCoro::Task<PickleKeys> pickleKeys() = 0;
};

} // namespace tolvic
