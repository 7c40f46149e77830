// A stand-in inference library for the binding layer's tests: it exports the C functions the layer
// binds (without the three delegate functions and the custom-operation export when built with
// STUB_WITHOUT_XNNPACK) and records what it was given, which the tests read back through the
// stub_* functions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// C linkage keeps the names unmangled so that a lookup by plain name finds them, and default
// visibility exports them even in a build that hides symbols.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Everything one options object was given, in call order. Callers hold it as an untyped pointer,
// which the functions below cast back without a check.
struct Options {
    // Stays -1 until a thread count is set, so a test can tell "never called" from a real count.
    int32_t threads = -1;
    std::vector<void *> delegates;
    std::vector<std::string> customOpNames;
    std::vector<const void *> customOpRegistrations;
    // Two entries for each operation, lowest version first: operation 1 has its versions at 2 and
    // 3.
    std::vector<int32_t> customOpVersions;
};

struct Delegate {
    // As large as XnnOptions, 4 + 52 = 56 bytes. Creation copies this many bytes out of the
    // caller's options, so the two sizes must change together.
    unsigned char record[56];
    // Deleting only sets this flag, so the record can still be read afterwards.
    bool deleted = false;
};

struct Registration {
    int marker = 0x5eed;
};

Registration g_registration;
int g_optionsCreated = 0;
// Like the real library, nothing frees options; everything made is kept reachable.
std::vector<Options *> *g_options = new std::vector<Options *>();
std::vector<Delegate *> *g_delegates = new std::vector<Delegate *>();

} // namespace

STUB_EXPORT void *TfLiteModelCreate(const void *, size_t)
{
    // No model can be made with this library; the function is there for its name to be found.
    return nullptr;
}
STUB_EXPORT void *TfLiteModelCreateFromFile(const char *)
{
    return nullptr;
}
STUB_EXPORT void TfLiteModelDelete(void *) {}

STUB_EXPORT void *TfLiteInterpreterOptionsCreate()
{
    ++g_optionsCreated;
    // The list holds pointers, so its growth moves none of the objects already handed out.
    g_options->push_back(new Options());
    return g_options->back();
}
STUB_EXPORT void TfLiteInterpreterOptionsSetNumThreads(void *options, int32_t threads)
{
    static_cast<Options *>(options)->threads = threads;
}
STUB_EXPORT void TfLiteInterpreterOptionsAddDelegate(void *options, void *delegate)
{
    static_cast<Options *>(options)->delegates.push_back(delegate);
}
STUB_EXPORT void TfLiteInterpreterOptionsAddCustomOp(void *options, const char *name, const void *registration, int32_t minVersion,
                                                     int32_t maxVersion)
{
    auto *o = static_cast<Options *>(options);
    // The name is copied, so the caller may free its text after the call. The registration is kept
    // as the bare pointer, for comparing addresses.
    o->customOpNames.emplace_back(name);
    o->customOpRegistrations.push_back(registration);
    o->customOpVersions.push_back(minVersion);
    o->customOpVersions.push_back(maxVersion);
}

STUB_EXPORT void *TfLiteInterpreterCreate(const void *, const void *)
{
    return nullptr;
}
STUB_EXPORT void TfLiteInterpreterDelete(void *) {}

#ifndef STUB_WITHOUT_XNNPACK
// Returned by value and read through a pointer, so its layout must agree with the caller's
// declaration.
struct XnnOptions {
    int32_t numThreads;
    unsigned char rest[52];
};

STUB_EXPORT XnnOptions TfLiteXNNPackDelegateOptionsDefault()
{
    XnnOptions options;
    options.numThreads = 0;
    // Each byte gets its own value, from 0xa0 up to 0xd3 at index 51, so a byte lost or moved on
    // the way through the caller shows up in the record.
    for (size_t i = 0; i < sizeof options.rest; ++i)
        options.rest[i] = static_cast<unsigned char>(0xa0 + i);
    return options;
}
STUB_EXPORT void *TfLiteXNNPackDelegateCreate(const XnnOptions *options)
{
    auto *delegate = new Delegate();
    g_delegates->push_back(delegate);
    // A copy is taken, so later changes to the caller's options do not alter the record. The
    // options must not be null.
    std::memcpy(delegate->record, options, sizeof delegate->record);
    return delegate;
}
STUB_EXPORT void TfLiteXNNPackDelegateDelete(void *delegate)
{
    static_cast<Delegate *>(delegate)->deleted = true;
}

STUB_EXPORT const void *TfLiteExt_RegisterConvolution2DTransposeBias()
{
    // The same address as stub_registration() returns, so a test can check that the pointer
    // arrived unchanged.
    return &g_registration;
}
#endif

// What the tests read back.
STUB_EXPORT int stub_options_created()
{
    return g_optionsCreated;
}
STUB_EXPORT int32_t stub_options_threads(const void *options)
{
    return static_cast<const Options *>(options)->threads;
}
STUB_EXPORT int stub_options_delegate_count(const void *options)
{
    return static_cast<int>(static_cast<const Options *>(options)->delegates.size());
}
STUB_EXPORT void *stub_options_delegate(const void *options, int index)
{
    // at() throws for an index out of range; a negative one becomes a huge size_t and is refused
    // as well.
    return static_cast<const Options *>(options)->delegates.at(static_cast<size_t>(index));
}
STUB_EXPORT int stub_options_custom_op_count(const void *options)
{
    return static_cast<int>(static_cast<const Options *>(options)->customOpNames.size());
}
STUB_EXPORT const char *stub_options_custom_op_name(const void *options, int index)
{
    // The text belongs to the options object, and adding another operation may move it, so read it
    // before the next addition.
    return static_cast<const Options *>(options)->customOpNames.at(static_cast<size_t>(index)).c_str();
}
STUB_EXPORT const void *stub_options_custom_op_registration(const void *options, int index)
{
    return static_cast<const Options *>(options)->customOpRegistrations.at(static_cast<size_t>(index));
}
STUB_EXPORT int32_t stub_options_custom_op_version(const void *options, int index, int which)
{
    // With which as 0 for the lowest and 1 for the highest version, index 1 and which 1 read entry
    // 3.
    return static_cast<const Options *>(options)->customOpVersions.at(static_cast<size_t>(2 * index + which));
}
STUB_EXPORT const unsigned char *stub_delegate_record(const void *delegate)
{
    return static_cast<const Delegate *>(delegate)->record;
}
STUB_EXPORT int stub_delegate_deleted(const void *delegate)
{
    return static_cast<const Delegate *>(delegate)->deleted ? 1 : 0;
}
// Exported in both builds, unlike the function that registers the operation.
STUB_EXPORT const void *stub_registration()
{
    return &g_registration;
}
