/*
 * Offers the functions of tolvic_native as typed C++ methods. Each call writes its arguments into
 * a native buffer, dispatches it under a function id and decodes the result frame into a value or
 * an exception. Olm, media and pickle work goes through callSync, which returns in place; the
 * recorder and initApp go through callAsync, which awaits a frame on a reply port. Objects owned
 * by the library travel as handle values, and new ones are wrapped at once with the matching pair
 * of reference-count functions. setPickleKey bypasses both routes and talks to the wire directly.
 */
#include "backend/native/native_bridge_api.h"

#include "backend/native/native_reply_port.h"

namespace tolvic {

namespace {

// Function ids of tolvic_native.
enum FunctionId : int32_t {
    // The library picks the function by number, so the values are written out and must not be
    // renumbered. The gaps, such as 3 and 4, are ids not used here.
    kAccountCreateInboundSession = 1,
    kAccountCreateOutboundSession = 2,
    kAccountGenerateOneTimeKeys = 5,
    kAccountIdentityKeys = 6,
    kAccountMarkKeysAsPublished = 7,
    kAccountNew = 9,
    kAccountOneTimeKeys = 10,
    kAccountPickle = 11,
    kAccountRemoveOneTimeKeys = 12,
    kAccountUnpickle = 14,
    kMessageFromParts = 19,
    kMessageMessageData = 21,
    kSessionDecrypt = 22,
    kSessionEncrypt = 23,
    kSessionPickle = 26,
    kSessionSessionId = 27,
    kSessionUnpickle = 28,
    kAudioRecorderCancel = 29,
    kAudioRecorderPause = 30,
    kAudioRecorderResume = 31,
    kAudioRecorderStart = 32,
    kAudioRecorderStop = 33,
    kInitApp = 36,
    kLibolmInit = 38,
    kMediaDurationMillis = 40,
};

// Passed on to decodeResultFrame to tell it whether the function's error frame carries a text. The
// choice belongs to the function called, not to the caller.
constexpr bool kErrorText = true;
constexpr bool kNoError = false;

void noArguments(NativeWireWriter &) {}
// For functions without a result. The frame is still decoded, since that is where a failure
// reported by the library surfaces.
void nothing(NativeWireReader &) {}
QString readText(NativeWireReader &reader)
{
    return reader.text();
}

// Built outside coroutine bodies: GCC 12 mis-copies lambda captures of coroutine parameters.
std::function<void(NativeWireWriter &)> encodeText(QString text)
{
    // The text is moved into the closure, so the encoder owns it and does not depend on the
    // caller's string.
    return [text = std::move(text)](NativeWireWriter &w) { w.text(text); };
}

} // namespace

NativeBridgeApi::NativeBridgeApi(NativeBridgeWire &wire)
    : m_wire(wire)
{
}

// Writes the arguments first and takes the handle references last. Each handle written by
// encodeArguments must also be listed in handles: the library drops one reference per handle when
// the call ends, and without the matching retain it would drop the caller's own.
NativeBuffer NativeBridgeApi::encode(const Encode &encodeArguments, const std::vector<const NativeHandle *> &handles)
{
    NativeBuffer buffer;
    try {
        NativeWireWriter writer(m_wire.bufferFunctions());
        encodeArguments(writer);
        buffer = writer.release();
    } catch (const NativePanicException &) {
        // Passed through unchanged; other standard exceptions are turned into this type below, so
        // callers see one kind of encoding failure.
        throw;
    } catch (const std::exception &error) {
        throw NativePanicException(QString::fromUtf8(error.what()));
    }
    // Taken only once nothing can fail before the call: the library drops them when it ends.
    for (const NativeHandle *handle : handles)
        handle->retainForCall();
    return buffer;
}

// The return type is deduced from the body, so this definition has to stay above the methods that
// use it. Decode decides the type: readText makes the call return a QString, nothing makes it
// return void.
template<typename Decode>
auto NativeBridgeApi::callSync(int32_t funcId, bool hasErrorText, const Encode &encodeArguments,
                               const std::vector<const NativeHandle *> &handles, Decode decode)
{
    const NativeBuffer arguments = encode(encodeArguments, handles);
    const NativeBridgeWire::Result result = m_wire.dispatchSync(funcId, arguments);
    // Gives the result back to the library after decoding, also when decoding throws. The frame is
    // gone once this function returns, so decode must produce a value that owns its data, not a
    // view into the frame.
    struct Release {
        NativeBridgeWire &wire;
        NativeBridgeWire::Result result;
        ~Release() { wire.releaseResult(result); }
    } release{m_wire, result};
    return decodeResultFrame(result.ptr, result.length, hasErrorText, std::move(decode));
}

// Takes no handles, so a function with handle arguments cannot simply be switched to this route.
// The caller gets the raw frame and has to decode it itself to notice an error.
QCoro::Task<QByteArray> NativeBridgeApi::callAsync(int32_t funcId, Encode encodeArguments)
{
    // Opened before dispatching because the call carries the port's id, which tells the library
    // where to post the reply.
    auto port = NativeReplyPort::open();
    try {
        const NativeBuffer arguments = encode(encodeArguments, std::vector<const NativeHandle *>());
        m_wire.dispatchAsync(funcId, port->id(), arguments);
    } catch (...) {
        // The call was not handed over, so no reply is awaited and the port is closed here.
        port->close();
        throw;
    }
    QByteArray frame = co_await NativeReplyPort::frame(port);
    co_return frame;
}

olm_native::Session NativeBridgeApi::accountCreateInboundSession(const olm_native::Account &account, const olm_native::Message &message)
{
    // Both values are read before anything is encoded or retained, so a handle that cannot be used
    // fails without leaving a reference behind. The type name is passed along with the request;
    // the other methods follow the same pattern.
    const uint64_t accountValue = account.valueForCall("Account");
    const uint64_t messageValue = message.valueForCall("Message");
    // Arguments have no names on the wire, so the order of the writer calls is the contract:
    // account first, then message.
    const auto handle = callSync(
        kAccountCreateInboundSession, kErrorText, [&](NativeWireWriter &w) { w.handle(accountValue).handle(messageValue); },
        {&account, &message}, [](NativeWireReader &r) { return r.handle(); });
    // The new handle must be paired with the functions of its own type. Session functions on an
    // Account or Message handle would count references on the wrong kind of object.
    return olm_native::Session(handle.value, m_wire.sessionIncrement(), m_wire.sessionDecrement());
}

olm_native::Session NativeBridgeApi::accountCreateOutboundSession(const olm_native::Account &account, const QString &identityKey,
                                                                  const QString &oneTimeKey)
{
    const uint64_t accountValue = account.valueForCall("Account");
    const auto handle = callSync(
        kAccountCreateOutboundSession, kErrorText, [&](NativeWireWriter &w) { w.handle(accountValue).text(identityKey).text(oneTimeKey); },
        {&account}, [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Session(handle.value, m_wire.sessionIncrement(), m_wire.sessionDecrement());
}

void NativeBridgeApi::accountGenerateOneTimeKeys(const olm_native::Account &account, uint64_t count)
{
    const uint64_t accountValue = account.valueForCall("Account");
    callSync(
        kAccountGenerateOneTimeKeys, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue).u64(count); }, {&account}, nothing);
}

QString NativeBridgeApi::accountIdentityKeys(const olm_native::Account &account)
{
    const uint64_t accountValue = account.valueForCall("Account");
    return callSync(
        kAccountIdentityKeys, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue); }, {&account}, readText);
}

void NativeBridgeApi::accountMarkKeysAsPublished(const olm_native::Account &account)
{
    const uint64_t accountValue = account.valueForCall("Account");
    callSync(
        kAccountMarkKeysAsPublished, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue); }, {&account}, nothing);
}

olm_native::Account NativeBridgeApi::accountNew()
{
    const auto handle = callSync(kAccountNew, kNoError, noArguments, {}, [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Account(handle.value, m_wire.accountIncrement(), m_wire.accountDecrement());
}

QString NativeBridgeApi::accountOneTimeKeys(const olm_native::Account &account)
{
    const uint64_t accountValue = account.valueForCall("Account");
    return callSync(
        kAccountOneTimeKeys, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue); }, {&account}, readText);
}

QString NativeBridgeApi::accountPickle(const olm_native::Account &account)
{
    const uint64_t accountValue = account.valueForCall("Account");
    return callSync(
        kAccountPickle, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue); }, {&account}, readText);
}

std::optional<int32_t> NativeBridgeApi::accountRemoveOneTimeKeys(const olm_native::Account &account, const olm_native::Session &session)
{
    const uint64_t accountValue = account.valueForCall("Account");
    const uint64_t sessionValue = session.valueForCall("Session");
    // The reply is an optional number, so a missing value reaches the caller as nullopt and stays
    // distinct from 0.
    return callSync(
        kAccountRemoveOneTimeKeys, kNoError, [&](NativeWireWriter &w) { w.handle(accountValue).handle(sessionValue); },
        {&account, &session}, [](NativeWireReader &r) { return r.optionalI32(); });
}

olm_native::Account NativeBridgeApi::accountUnpickle(const QString &pickle)
{
    const auto handle = callSync(
        kAccountUnpickle, kErrorText, [&](NativeWireWriter &w) { w.text(pickle); }, {}, [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Account(handle.value, m_wire.accountIncrement(), m_wire.accountDecrement());
}

olm_native::Message NativeBridgeApi::messageFromParts(const QString &ciphertext, uint64_t messageType)
{
    // The type is written as 64 bits here, while messageMessageData reads a 32-bit number back.
    const auto handle = callSync(
        kMessageFromParts, kErrorText, [&](NativeWireWriter &w) { w.text(ciphertext).u64(messageType); }, {},
        [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Message(handle.value, m_wire.messageIncrement(), m_wire.messageDecrement());
}

std::pair<uint32_t, QString> NativeBridgeApi::messageMessageData(const olm_native::Message &message)
{
    const uint64_t messageValue = message.valueForCall("Message");
    // The pair holds the number first and the text second, the reverse of the argument order of
    // messageFromParts.
    return callSync(
        kMessageMessageData, kNoError, [&](NativeWireWriter &w) { w.handle(messageValue); }, {&message},
        [](NativeWireReader &r) { return r.pair(); });
}

QString NativeBridgeApi::sessionDecrypt(const olm_native::Session &session, const olm_native::Message &message)
{
    const uint64_t sessionValue = session.valueForCall("Session");
    const uint64_t messageValue = message.valueForCall("Message");
    return callSync(
        kSessionDecrypt, kErrorText, [&](NativeWireWriter &w) { w.handle(sessionValue).handle(messageValue); }, {&session, &message},
        readText);
}

olm_native::Message NativeBridgeApi::sessionEncrypt(const olm_native::Session &session, const QString &plaintext)
{
    const uint64_t sessionValue = session.valueForCall("Session");
    // Unlike sessionDecrypt, which answers a text, this answers a handle to a new Message;
    // messageMessageData gets the number and text out of it.
    const auto handle = callSync(
        kSessionEncrypt, kNoError, [&](NativeWireWriter &w) { w.handle(sessionValue).text(plaintext); }, {&session},
        [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Message(handle.value, m_wire.messageIncrement(), m_wire.messageDecrement());
}

QString NativeBridgeApi::sessionPickle(const olm_native::Session &session)
{
    const uint64_t sessionValue = session.valueForCall("Session");
    return callSync(
        kSessionPickle, kNoError, [&](NativeWireWriter &w) { w.handle(sessionValue); }, {&session}, readText);
}

QString NativeBridgeApi::sessionSessionId(const olm_native::Session &session)
{
    const uint64_t sessionValue = session.valueForCall("Session");
    return callSync(
        kSessionSessionId, kNoError, [&](NativeWireWriter &w) { w.handle(sessionValue); }, {&session}, readText);
}

olm_native::Session NativeBridgeApi::sessionUnpickle(const QString &pickle)
{
    const auto handle = callSync(
        kSessionUnpickle, kErrorText, [&](NativeWireWriter &w) { w.text(pickle); }, {}, [](NativeWireReader &r) { return r.handle(); });
    return olm_native::Session(handle.value, m_wire.sessionIncrement(), m_wire.sessionDecrement());
}

void NativeBridgeApi::libolmInit()
{
    callSync(kLibolmInit, kNoError, noArguments, {}, nothing);
}

int32_t NativeBridgeApi::mediaDurationMillis(const QString &path)
{
    // Runs on the calling thread, which waits until the library has answered.
    return callSync(
        kMediaDurationMillis, kErrorText, [&](NativeWireWriter &w) { w.text(path); }, {}, [](NativeWireReader &r) { return r.i32(); });
}

QCoro::Task<void> NativeBridgeApi::audioRecorderCancel()
{
    // The frame is a QByteArray owned by this coroutine, so unlike in callSync there is no native
    // result to release.
    const QByteArray frame = co_await callAsync(kAudioRecorderCancel, noArguments);
    decodeResultFrame(frame, kErrorText, nothing);
}

QCoro::Task<void> NativeBridgeApi::audioRecorderPause()
{
    const QByteArray frame = co_await callAsync(kAudioRecorderPause, noArguments);
    decodeResultFrame(frame, kErrorText, nothing);
}

QCoro::Task<void> NativeBridgeApi::audioRecorderResume()
{
    const QByteArray frame = co_await callAsync(kAudioRecorderResume, noArguments);
    decodeResultFrame(frame, kErrorText, nothing);
}

QCoro::Task<void> NativeBridgeApi::audioRecorderStart(QString path)
{
    // The closure from encodeText holds its own copy of path, so nothing in the encoder refers to
    // this coroutine's parameter.
    const QByteArray frame = co_await callAsync(kAudioRecorderStart, encodeText(path));
    decodeResultFrame(frame, kErrorText, nothing);
}

QCoro::Task<QString> NativeBridgeApi::audioRecorderStop()
{
    const QByteArray frame = co_await callAsync(kAudioRecorderStop, noArguments);
    co_return decodeResultFrame(frame, kErrorText, readText);
}

QCoro::Task<void> NativeBridgeApi::initApp()
{
    const QByteArray frame = co_await callAsync(kInitApp, noArguments);
    // NativeBridge::start() awaits this before it marks the bridge as started, so an exception
    // from decoding keeps api() closed.
    decodeResultFrame(frame, kNoError, nothing);
}

void NativeBridgeApi::setPickleKey(const QByteArray &key)
{
    // The length goes along with the pointer, so zero bytes inside the key count as part of it.
    // There is no result frame to decode on this path.
    m_wire.setPickleKey(reinterpret_cast<const uint8_t *>(key.constData()), key.size());
}

} // namespace tolvic
