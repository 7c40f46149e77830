// Legacy Olm objects on libolm: accounts, sessions and messages behind handles.
#include "module.h"

#include <olm/olm.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>
#include <string>
#include <vector>

namespace tolvic_native {
namespace {

// Fails the call unless RAND_bytes reports success, so no key material is made from an unfilled
// buffer. A count of 0 gives an empty vector without asking the generator.
std::vector<uint8_t> randomBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw Panic("random generator failed");
    return bytes;
}

// libolm works in place on its input: every call gets its own copy.
std::vector<uint8_t> copyOf(const std::string &text)
{
    return {text.begin(), text.end()};
}

// Takes the length libolm reported, as its output has no terminating zero and may be shorter than
// the buffer.
std::string toText(const std::vector<uint8_t> &bytes, size_t length)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), length);
}

// Owns the memory in which libolm builds its account object. The memory member must stay declared
// before ptr, because members are initialised in that order and ptr points into it. Copying is
// off: a copied ptr would still refer to the first object's memory.
struct Account {
    Account()
        : memory(olm_account_size())
        , ptr(olm_account(memory.data()))
    {
    }
    // Wipes the key material before the vector gives its memory back.
    ~Account() { olm_clear_account(ptr); }
    Account(const Account &) = delete;
    Account &operator=(const Account &) = delete;
    // libolm keeps the last error inside the object, so it has to be read while the account is
    // alive.
    std::string lastError() const { return olm_account_last_error(ptr); }
    std::vector<uint8_t> memory;
    OlmAccount *ptr;
};

// Same ownership scheme as Account: ptr points into memory, so the member order and the ban on
// copying matter here too.
struct Session {
    Session()
        : memory(olm_session_size())
        , ptr(olm_session(memory.data()))
    {
    }
    ~Session() { olm_clear_session(ptr); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    std::string lastError() const { return olm_session_last_error(ptr); }
    std::vector<uint8_t> memory;
    OlmSession *ptr;
};

// Plain data with no libolm object behind it. Nothing here changes a message once it is
// registered.
struct Message {
    uint32_t type;
    std::string body;
};

Registry<Account> g_accounts;
Registry<Session> g_sessions;
Registry<Message> g_messages;

// One lock for all Olm work: objects may be shared between calls on different threads.
std::mutex g_olmMutex;

// Separate from g_olmMutex. Pickling takes this lock while holding the Olm one; nothing here takes
// them the other way round, and that must stay so to avoid a deadlock.
std::mutex g_keyMutex;
std::vector<uint8_t> g_pickleKey;

// Returns a copy, so a call goes on with the key it started with even if olmSetPickleKey replaces
// and wipes the stored one meanwhile.
std::vector<uint8_t> pickleKey()
{
    std::lock_guard lock(g_keyMutex);
    return g_pickleKey;
}

int32_t sizeHint(size_t size)
{
    return static_cast<int32_t>(size);
}

std::vector<uint8_t> accountResult(std::shared_ptr<Account> account)
{
    // Read before the pointer is moved into the registry: inside the call below, the move could
    // come first and leave nothing to ask.
    const int32_t hint = sizeHint(account->memory.size());
    return Writer(FrameKind::success).handle(g_accounts.add(std::move(account)), hint).take();
}

std::vector<uint8_t> sessionResult(std::shared_ptr<Session> session)
{
    const int32_t hint = sizeHint(session->memory.size());
    return Writer(FrameKind::success).handle(g_sessions.add(std::move(session)), hint).take();
}

std::vector<uint8_t> messageResult(std::shared_ptr<Message> message)
{
    // Counts the struct plus the text, so a body of 300 bytes adds 300 to the hint. It is computed
    // before the move, as the pointer is empty afterwards.
    const int32_t hint = sizeHint(sizeof(Message) + message->body.size());
    return Writer(FrameKind::success).handle(g_messages.add(std::move(message)), hint).take();
}

std::vector<uint8_t> textResult(const std::string &text)
{
    return Writer(FrameKind::success).text(text).take();
}

// The caller must hold g_olmMutex. A missing key is a panic here, while the unpickle operations
// report it as an error text, in line with how both are registered.
std::string pickleAccount(Account &account)
{
    const auto key = pickleKey();
    if (key.empty())
        throw Panic("pickle key is not set");
    // libolm names the needed size first and then fills a buffer of it; the two calls belong under
    // one lock, so that the account cannot change between them.
    std::vector<uint8_t> out(olm_pickle_account_length(account.ptr));
    const size_t written = olm_pickle_account(account.ptr, key.data(), key.size(), out.data(), out.size());
    if (written == olm_error())
        throw Panic(account.lastError());
    return toText(out, written);
}

std::string pickleSession(Session &session)
{
    const auto key = pickleKey();
    if (key.empty())
        throw Panic("pickle key is not set");
    std::vector<uint8_t> out(olm_pickle_session_length(session.ptr));
    const size_t written = olm_pickle_session(session.ptr, key.data(), key.size(), out.data(), out.size());
    if (written == olm_error())
        throw Panic(session.lastError());
    return toText(out, written);
}

// The caller holds g_olmMutex. The result is libolm's JSON object with the public identity keys.
std::string identityKeys(Account &account)
{
    std::vector<uint8_t> out(olm_account_identity_keys_length(account.ptr));
    const size_t written = olm_account_identity_keys(account.ptr, out.data(), out.size());
    if (written == olm_error())
        throw Panic(account.lastError());
    return toText(out, written);
}

// The caller holds g_olmMutex. libolm lists only keys not yet marked as published, so after
// accountMarkKeysAsPublished the same keys no longer appear.
std::string oneTimeKeys(Account &account)
{
    std::vector<uint8_t> out(olm_account_one_time_keys_length(account.ptr));
    const size_t written = olm_account_one_time_keys(account.ptr, out.data(), out.size());
    if (written == olm_error())
        throw Panic(account.lastError());
    return toText(out, written);
}

std::vector<uint8_t> accountNew(Reader &args, CallScope &)
{
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    auto account = std::make_shared<Account>();
    auto random = randomBytes(olm_create_account_random_length(account->ptr));
    const size_t result = olm_create_account(account->ptr, random.data(), random.size());
    // Wiped before the result is checked, so the random bytes are cleared on the failure path as
    // well.
    OPENSSL_cleanse(random.data(), random.size());
    if (result == olm_error())
        throw Panic(account->lastError());
    return accountResult(std::move(account));
}

std::vector<uint8_t> accountUnpickle(Reader &args, CallScope &)
{
    const std::string pickle = args.text();
    args.expectEnd();
    // Fetched before g_olmMutex is taken, so a missing key fails without waiting for other Olm
    // work.
    auto key = pickleKey();
    if (key.empty())
        throw OperationError{"Pickle key is not set"};
    std::lock_guard lock(g_olmMutex);
    auto account = std::make_shared<Account>();
    auto buffer = copyOf(pickle);
    // The pickle text comes from the caller, so a wrong key or damaged text is an ordinary error
    // with libolm's reason. The new account is then destroyed without ever getting a handle.
    if (olm_unpickle_account(account->ptr, key.data(), key.size(), buffer.data(), buffer.size()) == olm_error())
        throw OperationError{account->lastError()};
    return accountResult(std::move(account));
}

std::vector<uint8_t> accountPickle(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    return textResult(pickleAccount(*account));
}

std::vector<uint8_t> accountIdentityKeys(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    return textResult(identityKeys(*account));
}

std::vector<uint8_t> accountOneTimeKeys(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    return textResult(oneTimeKeys(*account));
}

std::vector<uint8_t> accountGenerateOneTimeKeys(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    const uint64_t count = args.u64();
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    // libolm keeps at most this many keys, so more would only be dropped again; a huge count
    // would also overflow libolm's own size of the random buffer.
    const size_t limit = olm_account_max_number_of_one_time_keys(account->ptr);
    // Tested before the random buffer is sized. With a limit of 100, a count of 100 passes and 101
    // panics with nothing generated.
    if (count > limit)
        throw Panic("at most " + std::to_string(limit) + " one-time keys can be generated at once");
    auto random = randomBytes(olm_account_generate_one_time_keys_random_length(account->ptr, count));
    const size_t result = olm_account_generate_one_time_keys(account->ptr, count, random.data(), random.size());
    OPENSSL_cleanse(random.data(), random.size());
    if (result == olm_error())
        throw Panic(account->lastError());
    return successFrame();
}

std::vector<uint8_t> accountMarkKeysAsPublished(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    // The keys stay in the account and can still serve inbound sessions; they only leave the list
    // of unpublished ones.
    olm_account_mark_keys_as_published(account->ptr);
    return successFrame();
}

std::vector<uint8_t> accountRemoveOneTimeKeys(Reader &args, CallScope &scope)
{
    // Both handles are adopted and the arguments read to the end before either object is looked
    // up, so a malformed call fails before it touches the account.
    const uint64_t accountId = scope.adopt(g_accounts, args.u64());
    const uint64_t sessionId = scope.adopt(g_sessions, args.u64());
    args.expectEnd();
    auto account = g_accounts.find(accountId);
    auto session = g_sessions.find(sessionId);
    std::lock_guard lock(g_olmMutex);
    const size_t result = olm_remove_one_time_keys(account->ptr, session->ptr);
    // Absent when the session used no one-time key of this account.
    std::optional<int32_t> removed;
    // A libolm error is not passed on as a failure; the optional stays empty and the call still
    // succeeds.
    if (result != olm_error())
        removed = static_cast<int32_t>(result);
    return Writer(FrameKind::success).optionalI32(removed).take();
}

std::vector<uint8_t> accountCreateInboundSession(Reader &args, CallScope &scope)
{
    const uint64_t accountId = scope.adopt(g_accounts, args.u64());
    const uint64_t messageId = scope.adopt(g_messages, args.u64());
    args.expectEnd();
    auto account = g_accounts.find(accountId);
    auto message = g_messages.find(messageId);
    // Only a pre-key message carries what is needed to set up a session, so other types are
    // refused before the lock is taken and a session allocated.
    if (message->type != OLM_MESSAGE_TYPE_PRE_KEY)
        throw OperationError{"BAD_MESSAGE_TYPE"};
    std::lock_guard lock(g_olmMutex);
    auto session = std::make_shared<Session>();
    auto body = copyOf(message->body);
    // libolm leaves the used one-time key in the account. Dropping it takes a separate
    // accountRemoveOneTimeKeys call with the new session.
    if (olm_create_inbound_session(session->ptr, account->ptr, body.data(), body.size()) == olm_error())
        throw OperationError{session->lastError()};
    return sessionResult(std::move(session));
}

std::vector<uint8_t> accountCreateOutboundSession(Reader &args, CallScope &scope)
{
    auto account = scope.take(g_accounts, args.u64());
    const std::string identityKey = args.text();
    const std::string oneTimeKey = args.text();
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    auto session = std::make_shared<Session>();
    auto random = randomBytes(olm_create_outbound_session_random_length(session->ptr));
    // The two keys are text from the caller, so a bad one comes back as an error text rather than
    // a panic.
    const size_t result = olm_create_outbound_session(session->ptr, account->ptr, identityKey.data(), identityKey.size(), oneTimeKey.data(),
                                                      oneTimeKey.size(), random.data(), random.size());
    OPENSSL_cleanse(random.data(), random.size());
    if (result == olm_error())
        throw OperationError{session->lastError()};
    return sessionResult(std::move(session));
}

std::vector<uint8_t> messageFromParts(Reader &args, CallScope &)
{
    std::string body = args.text();
    const uint64_t type = args.u64();
    args.expectEnd();
    // Compared at the full 64 bits, before the cast below: 4294967296 would otherwise shrink to 0
    // and pass as a pre-key message.
    if (type != OLM_MESSAGE_TYPE_PRE_KEY && type != OLM_MESSAGE_TYPE_MESSAGE)
        throw OperationError{"BAD_MESSAGE_TYPE"};
    if (body.empty())
        throw OperationError{"BAD_MESSAGE_FORMAT"};
    return messageResult(std::make_shared<Message>(Message{static_cast<uint32_t>(type), std::move(body)}));
}

std::vector<uint8_t> messageMessageData(Reader &args, CallScope &scope)
{
    auto message = scope.take(g_messages, args.u64());
    args.expectEnd();
    // Needs no Olm lock, since messages are not changed after they are made. The type goes first,
    // then the body, and the receiver must read them in that order.
    return Writer(FrameKind::success).u32(message->type).text(message->body).take();
}

std::vector<uint8_t> sessionUnpickle(Reader &args, CallScope &)
{
    const std::string pickle = args.text();
    args.expectEnd();
    auto key = pickleKey();
    if (key.empty())
        throw OperationError{"Pickle key is not set"};
    std::lock_guard lock(g_olmMutex);
    auto session = std::make_shared<Session>();
    auto buffer = copyOf(pickle);
    if (olm_unpickle_session(session->ptr, key.data(), key.size(), buffer.data(), buffer.size()) == olm_error())
        throw OperationError{session->lastError()};
    return sessionResult(std::move(session));
}

std::vector<uint8_t> sessionPickle(Reader &args, CallScope &scope)
{
    auto session = scope.take(g_sessions, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    return textResult(pickleSession(*session));
}

std::vector<uint8_t> sessionSessionId(Reader &args, CallScope &scope)
{
    auto session = scope.take(g_sessions, args.u64());
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    // The size comes from libolm, and the id is returned as text of exactly the length written.
    std::vector<uint8_t> out(olm_session_id_length(session->ptr));
    const size_t written = olm_session_id(session->ptr, out.data(), out.size());
    if (written == olm_error())
        throw Panic(session->lastError());
    return textResult(toText(out, written));
}

std::vector<uint8_t> sessionEncrypt(Reader &args, CallScope &scope)
{
    auto session = scope.take(g_sessions, args.u64());
    const std::string plaintext = args.text();
    args.expectEnd();
    std::lock_guard lock(g_olmMutex);
    // Asked before encrypting, as libolm reports the type of the next message; asking under the
    // same lock ties the answer to this very message.
    const size_t type = olm_encrypt_message_type(session->ptr);
    // libolm needs random bytes only when the ratchet moves on, so the length may be 0, which
    // randomBytes answers with an empty vector.
    auto random = randomBytes(olm_encrypt_random_length(session->ptr));
    // Sized from the plaintext's byte count, and asked for under the lock that also covers the
    // encryption, so the session state is the same for both calls.
    std::vector<uint8_t> out(olm_encrypt_message_length(session->ptr, plaintext.size()));
    const size_t written =
        olm_encrypt(session->ptr, plaintext.data(), plaintext.size(), random.data(), random.size(), out.data(), out.size());
    OPENSSL_cleanse(random.data(), random.size());
    if (written == olm_error())
        throw Panic(session->lastError());
    return messageResult(std::make_shared<Message>(Message{static_cast<uint32_t>(type), toText(out, written)}));
}

std::vector<uint8_t> sessionDecrypt(Reader &args, CallScope &scope)
{
    const uint64_t sessionId = scope.adopt(g_sessions, args.u64());
    const uint64_t messageId = scope.adopt(g_messages, args.u64());
    args.expectEnd();
    auto session = g_sessions.find(sessionId);
    auto message = g_messages.find(messageId);
    std::lock_guard lock(g_olmMutex);
    // Asking for the maximum length already destroys the input, so this copy is used up here and
    // the decryption below gets a fresh one.
    auto probe = copyOf(message->body);
    const size_t maxLength = olm_decrypt_max_plaintext_length(session->ptr, message->type, probe.data(), probe.size());
    if (maxLength == olm_error())
        throw OperationError{session->lastError()};
    auto body = copyOf(message->body);
    // The maximum is an upper bound; the real length is what olm_decrypt returns, and only that
    // many bytes become text.
    std::vector<uint8_t> out(maxLength);
    const size_t written = olm_decrypt(session->ptr, message->type, body.data(), body.size(), out.data(), out.size());
    if (written == olm_error())
        throw OperationError{session->lastError()};
    std::string plaintext = toText(out, written);
    // Cleared before the UTF-8 check, which can leave the function by throwing.
    OPENSSL_cleanse(out.data(), out.size());
    // Text frames carry UTF-8, so other bytes are refused. The session has already moved on by
    // then, and the same message cannot simply be decrypted again.
    if (!isValidUtf8(plaintext))
        throw OperationError{"Decrypted text is not valid UTF-8"};
    return textResult(plaintext);
}

std::vector<uint8_t> libolmInit(Reader &args, CallScope &)
{
    args.expectEnd();
    uint8_t major = 0, minor = 0, patch = 0;
    olm_get_library_version(&major, &minor, &patch);
    // Version 2.3.0 panics, 3.0.0 and later pass; only the major number counts.
    if (major < 3)
        throw Panic("libolm 3 or newer is required");
    return successFrame();
}

} // namespace

void registerOlmNative(OperationTable &table)
{
    // Every Olm operation is synchronous and runs on its caller's thread. The flag has to match
    // what the function throws: those that raise OperationError are registered with true, and with
    // false the dispatcher would turn such an error into a panic.
    auto sync = [](Operation run, bool hasErrorText) { return OperationEntry{std::move(run), false, hasErrorText}; };
    table[1] = sync(accountCreateInboundSession, true);
    table[2] = sync(accountCreateOutboundSession, true);
    table[5] = sync(accountGenerateOneTimeKeys, false);
    table[6] = sync(accountIdentityKeys, false);
    table[7] = sync(accountMarkKeysAsPublished, false);
    table[9] = sync(accountNew, false);
    table[10] = sync(accountOneTimeKeys, false);
    table[11] = sync(accountPickle, false);
    table[12] = sync(accountRemoveOneTimeKeys, false);
    table[14] = sync(accountUnpickle, true);
    table[19] = sync(messageFromParts, true);
    table[21] = sync(messageMessageData, false);
    table[22] = sync(sessionDecrypt, true);
    table[23] = sync(sessionEncrypt, false);
    table[26] = sync(sessionPickle, false);
    table[27] = sync(sessionSessionId, false);
    table[28] = sync(sessionUnpickle, true);
    table[38] = sync(libolmInit, false);
}

int64_t olmLiveObjects()
{
    // The three sizes are read one after another, so while other calls add or drop objects the sum
    // is only a snapshot.
    return g_accounts.size() + g_sessions.size() + g_messages.size();
}

void olmIncrement(int kind, uint64_t handle)
{
    // The numbers are those passed by the exported functions: 0 for accounts, 1 for sessions, 2
    // for messages. Anything but 0 and 1 lands in the message registry.
    switch (kind) {
    case 0:
        g_accounts.increment(handle);
        break;
    case 1:
        g_sessions.increment(handle);
        break;
    default:
        g_messages.increment(handle);
        break;
    }
}

void olmDecrement(int kind, uint64_t handle)
{
    // The kinds must stay the same as in olmIncrement, otherwise a reference would be dropped from
    // another registry than the one it was added to.
    switch (kind) {
    case 0:
        g_accounts.decrement(handle);
        break;
    case 1:
        g_sessions.decrement(handle);
        break;
    default:
        g_messages.decrement(handle);
        break;
    }
}

void olmSetPickleKey(const uint8_t *key, size_t len)
{
    std::lock_guard lock(g_keyMutex);
    // The old bytes are wiped first, because assign may move to a new block and release the old
    // one as it is.
    if (!g_pickleKey.empty())
        OPENSSL_cleanse(g_pickleKey.data(), g_pickleKey.size());
    // A null pointer with length 0 is an empty range and leaves the key empty, which the pickle
    // functions treat as not set.
    g_pickleKey.assign(key, key + len);
}

void olmShutdown()
{
    // Only the key is cleared; registered objects stay until their references are dropped.
    // Pickling and unpickling then fail until a new key is set.
    olmSetPickleKey(nullptr, 0);
}

} // namespace tolvic_native
