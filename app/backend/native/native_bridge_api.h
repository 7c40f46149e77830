#pragma once

#include "backend/native/native_bridge_wire.h"
#include "backend/native/olm_native.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tolvic {

// One method per native function: encodes the arguments, dispatches by function id and decodes
// the result frame.
class NativeBridgeApi {
public:
    explicit NativeBridgeApi(NativeBridgeWire &wire);

    olm_native::Session accountCreateInboundSession(const olm_native::Account &account, const olm_native::Message &message);
    olm_native::Session accountCreateOutboundSession(const olm_native::Account &account, const QString &identityKey,
                                                     const QString &oneTimeKey);
    void accountGenerateOneTimeKeys(const olm_native::Account &account, uint64_t count);
    QString accountIdentityKeys(const olm_native::Account &account);
    void accountMarkKeysAsPublished(const olm_native::Account &account);
    olm_native::Account accountNew();
    QString accountOneTimeKeys(const olm_native::Account &account);
    QString accountPickle(const olm_native::Account &account);
    std::optional<int32_t> accountRemoveOneTimeKeys(const olm_native::Account &account, const olm_native::Session &session);
    olm_native::Account accountUnpickle(const QString &pickle);
    olm_native::Message messageFromParts(const QString &ciphertext, uint64_t messageType);
    std::pair<uint32_t, QString> messageMessageData(const olm_native::Message &message);
    QString sessionDecrypt(const olm_native::Session &session, const olm_native::Message &message);
    olm_native::Message sessionEncrypt(const olm_native::Session &session, const QString &plaintext);
    QString sessionPickle(const olm_native::Session &session);
    QString sessionSessionId(const olm_native::Session &session);
    olm_native::Session sessionUnpickle(const QString &pickle);
    void libolmInit();
    int32_t mediaDurationMillis(const QString &path);

    QCoro::Task<void> audioRecorderCancel();
    QCoro::Task<void> audioRecorderPause();
    QCoro::Task<void> audioRecorderResume();
    QCoro::Task<void> audioRecorderStart(QString path);
    QCoro::Task<QString> audioRecorderStop();
    QCoro::Task<void> initApp();

    void setPickleKey(const QByteArray &key);

private:
    using Encode = std::function<void(NativeWireWriter &)>;

    // Encodes the arguments and takes the references that handle arguments pass to the call.
    NativeBuffer encode(const Encode &encodeArguments, const std::vector<const NativeHandle *> &handles);
    // Decodes the result frame in place and hands the buffer back to the library, also on failure.
    template<typename Decode>
    auto callSync(int32_t funcId, bool hasErrorText, const Encode &encodeArguments, const std::vector<const NativeHandle *> &handles,
                  Decode decode);
    // Answers the result frame posted back for the call.
    QCoro::Task<QByteArray> callAsync(int32_t funcId, Encode encodeArguments);

    NativeBridgeWire &m_wire;
};

} // namespace tolvic
