// The creation policy, observed through the recording stand-in library.
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/litert_test_support.h"
#include "litert/tensorflow_lite_bindings.h"
#include "litert/xnnpack_delegate_options.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QLibrary>
#include <QThread>

#include <cstring>

using namespace tolvic;
using tolvic::test::EnvGuard;
using tolvic::test::errorText;
using tolvic::test::runOnFreshThread;

namespace {

// Reads back what the stand-in library that this thread's bindings opened was given.
class Recorder {
public:
    // Opens the library by the path the bindings report, which gives access to the copy already
    // loaded in the process, so the records read are the ones the factory's calls left. Construct
    // it on the thread under test, after any EnvGuard, because tfliteBinding() belongs to the
    // thread and may trigger the search.
    Recorder()
        : m_library(tfliteBinding().libraryPath())
    {
        EXPECT_TRUE(m_library.load()) << m_library.errorString().toStdString();
    }
    // F is a plain function type, such as int(const void *). The cast checks nothing, so the type
    // written at each call must match the signature of the library's export.
    template<typename F>
    F *fn(const char *name)
    {
        auto *f = reinterpret_cast<F *>(m_library.resolve(name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    int threads(const InterpreterOptions &o) { return fn<int32_t(const void *)>("stub_options_threads")(o.handle()); }
    int delegateCount(const InterpreterOptions &o) { return fn<int(const void *)>("stub_options_delegate_count")(o.handle()); }
    void *delegate(const InterpreterOptions &o, int i) { return fn<void *(const void *, int)>("stub_options_delegate")(o.handle(), i); }
    int customOpCount(const InterpreterOptions &o) { return fn<int(const void *)>("stub_options_custom_op_count")(o.handle()); }
    QString customOpName(const InterpreterOptions &o, int i)
    {
        return QString::fromUtf8(fn<const char *(const void *, int)>("stub_options_custom_op_name")(o.handle(), i));
    }
    const void *customOpRegistration(const InterpreterOptions &o, int i)
    {
        return fn<const void *(const void *, int)>("stub_options_custom_op_registration")(o.handle(), i);
    }
    int customOpVersion(const InterpreterOptions &o, int i, int which)
    {
        return fn<int32_t(const void *, int, int)>("stub_options_custom_op_version")(o.handle(), i, which);
    }
    const unsigned char *delegateRecord(const void *d) { return fn<const unsigned char *(const void *)>("stub_delegate_record")(d); }
    bool delegateDeleted(const void *d) { return fn<int(const void *)>("stub_delegate_deleted")(d) != 0; }
    int optionsCreated() { return fn<int()>("stub_options_created")(); }

private:
    // Destroying a QLibrary does not unload the library, so a Recorder that goes out of scope
    // leaves the bindings' pointers valid.
    QLibrary m_library;
};

// A requested count is limited to 0..8 without regard to the processors: 12 becomes 8, -1 becomes
// 0, and 8 stays 8 on one processor. Only an absent count uses the processors, limited to 4, so 16
// give 4 and 2 give 2.
TEST(InterpreterFactory, ThreadCount)
{
    EXPECT_EQ(InterpreterFactory::threadCount(12, 16), 8);
    EXPECT_EQ(InterpreterFactory::threadCount(8, 1), 8);
    EXPECT_EQ(InterpreterFactory::threadCount(-1, 16), 0);
    EXPECT_EQ(InterpreterFactory::threadCount(3, 16), 3);
    EXPECT_EQ(InterpreterFactory::threadCount(std::nullopt, 2), 2);
    EXPECT_EQ(InterpreterFactory::threadCount(std::nullopt, 16), 4);
    EXPECT_EQ(InterpreterFactory::threadCount(std::nullopt, 1), 1);
}

TEST(InterpreterFactory, ModesWithoutDelegateSetTheThreadsOnly)
{
    Recorder recorder;
    // gpu and coreml are accepted but behave like disabled: no delegate and no error.
    for (const PerformanceMode mode : {PerformanceMode::disabled, PerformanceMode::gpu, PerformanceMode::coreml}) {
        PerformanceConfig config;
        config.mode = mode;
        config.numThreads = 3;
        auto [options, delegate] = InterpreterFactory::create(config);
        EXPECT_EQ(delegate, nullptr) << performanceModeToString(mode).toStdString();
        EXPECT_EQ(recorder.threads(options), 3);
        EXPECT_EQ(recorder.delegateCount(options), 0);
        EXPECT_EQ(recorder.customOpCount(options), 0);
    }
}

TEST(InterpreterFactory, DelegateGetsTheOptionsThreadCountAndLibraryDefaults)
{
    Recorder recorder;
    for (const PerformanceMode mode : {PerformanceMode::xnnpack, PerformanceMode::auto_}) {
        PerformanceConfig config;
        config.mode = mode;
        // Above the limit on purpose: the limited value 8 must reach both the interpreter options
        // and the delegate's own record.
        config.numThreads = 12;
        auto [options, delegate] = InterpreterFactory::create(config);
        // Must stop the test on failure, since the delegate is dereferenced below.
        ASSERT_NE(delegate, nullptr);
        EXPECT_EQ(recorder.threads(options), 8);
        ASSERT_EQ(recorder.delegateCount(options), 1);
        EXPECT_EQ(recorder.delegate(options, 0), delegate->handle());
        const unsigned char *record = recorder.delegateRecord(delegate->handle());
        // The record starts with the thread count as a 32-bit integer. Copying it out avoids
        // reading an integer through a byte pointer.
        int32_t threads;
        std::memcpy(&threads, record, 4);
        EXPECT_EQ(threads, 8);
        for (int i = 4; i < 56; ++i)
            ASSERT_EQ(record[i], 0xa0 + (i - 4)) << "field byte " << i << " lost the library's default";
        delegate->delete_();
        EXPECT_TRUE(recorder.delegateDeleted(recorder.delegate(options, 0)));
        // Not every compiler lets a lambda capture a structured binding such as delegate, so a
        // plain pointer is passed.
        auto *deleted = delegate.get();
        EXPECT_EQ(errorText<TfLiteStateError>([deleted] { deleted->delete_(); }), QStringLiteral("XNNPackDelegate already deleted."));
    }
}

TEST(InterpreterFactory, AbsentConfigurationIsAutoWithTheProcessorCount)
{
    Recorder recorder;
    auto [options, delegate] = InterpreterFactory::create();
    EXPECT_NE(delegate, nullptr);
    // With no configuration the count is absent too, so the processor rule applies: 4 on a machine
    // with 16, 2 on one with 2.
    EXPECT_EQ(recorder.threads(options), std::min(QThread::idealThreadCount(), 4));
    EXPECT_EQ(recorder.customOpCount(options), 0);
}

TEST(InterpreterFactory, LibraryWithoutDelegateGivesNoDelegateAndNoError)
{
    EnvGuard env("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_NO_XNNPACK_PATH));
    // The new thread is what makes the variable count: the test's own thread may already hold
    // bindings to another library.
    runOnFreshThread([] {
        Recorder recorder;
        PerformanceConfig config;
        config.mode = PerformanceMode::xnnpack;
        config.numThreads = 2;
        auto [options, delegate] = InterpreterFactory::create(config);
        EXPECT_EQ(delegate, nullptr);
        // The thread count still reaches the options, so the model runs on the plain interpreter
        // with the requested threads.
        EXPECT_EQ(recorder.threads(options), 2);
        EXPECT_EQ(recorder.delegateCount(options), 0);
    });
}

TEST(InterpreterFactory, CustomOperationRegisteredFirst)
{
    runOnFreshThread([] {
        Recorder recorder;
        // The registration comes from the custom-operations library, a copy of its own.
        QLibrary customOps(executableDirectory() + QStringLiteral("/libtflite_custom_ops.so"));
        // This must be the file the factory itself opens, or the addresses compared below differ.
        // The test therefore relies on TFLITE_CUSTOM_OPS_PATH not naming another library.
        ASSERT_TRUE(customOps.load());
        auto registration = reinterpret_cast<const void *(*)()>(customOps.resolve("stub_registration"));
        ASSERT_NE(registration, nullptr);
        // The first round has to open the library, the second finds it open. Both must give one
        // registration per options object, with the same address.
        for (int round = 0; round < 2; ++round) {
            PerformanceConfig config;
            config.mode = PerformanceMode::disabled;
            auto [options, delegate] = InterpreterFactory::create(config, true);
            ASSERT_EQ(recorder.customOpCount(options), 1);
            EXPECT_EQ(recorder.customOpName(options, 0), QStringLiteral("Convolution2DTransposeBias"));
            EXPECT_EQ(recorder.customOpRegistration(options, 0), registration());
            EXPECT_EQ(recorder.customOpVersion(options, 0, 0), 1);
            EXPECT_EQ(recorder.customOpVersion(options, 0, 1), 1);
        }
    });
}

TEST(InterpreterFactory, CustomOpsLibraryWithoutTheExport)
{
    // The first registration fails with the lookup error; the library stays open, so later ones
    // skip the search and fail with "Custom op registration not available".
    EnvGuard env("TFLITE_CUSTOM_OPS_PATH", QByteArray(LITERT_STUB_NO_XNNPACK_PATH));
    // A custom-operations library opened earlier on the same thread would hide the missing export,
    // so the body needs a thread without one.
    runOnFreshThread([] {
        // The text must name the missing symbol; the rest of it is left open, as it is not
        // compared in full.
        const QString first = errorText<TfLiteSymbolLookupError>([] { InterpreterFactory::create(std::nullopt, true); });
        EXPECT_TRUE(first.contains(QStringLiteral("TfLiteExt_RegisterConvolution2DTransposeBias"))) << first.toStdString();
        // Two calls show that the state is lasting and that the lookup error appears just once.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(errorText<TfLiteStateError>([] { InterpreterFactory::create(std::nullopt, true); }),
                      QStringLiteral("Custom op registration not available"));
        }
        // Models that do not ask for the operation are unaffected.
        auto [options, delegate] = InterpreterFactory::create(std::nullopt, false);
        EXPECT_NE(options.handle(), nullptr);
    });
}

TEST(XNNPackDelegateOptions, RecordAndDoubleDelete)
{
    XNNPackDelegateOptions options(5);
    ASSERT_NE(options.record(), nullptr);
    EXPECT_EQ(options.record()->numThreads, 5);
    EXPECT_EQ(options.record()->rest[0], 0xa0);
    options.delete_();
    // Deletion clears the pointer, so a caller can tell a deleted record from a live one.
    EXPECT_EQ(options.record(), nullptr);
    EXPECT_EQ(errorText<TfLiteStateError>([&] { options.delete_(); }), QStringLiteral("XNNPackDelegate already deleted."));
    // Keep the braces: with parentheses the statement would declare a new variable called options
    // instead of building a delegate from the deleted one.
    EXPECT_THROW(XNNPackDelegate{options}, TfLiteStateError);
}

// The two conversions are not inverses. The text carries the prefix "PerformanceMode.", while the
// lookup takes the bare name, is case-sensitive and answers nothing for an unknown one. The
// underscore of auto_, needed because auto is a keyword, appears in neither.
TEST(PerformanceMode, NamesAndTexts)
{
    EXPECT_EQ(performanceModeToString(PerformanceMode::auto_), QStringLiteral("PerformanceMode.auto"));
    EXPECT_EQ(performanceModeToString(PerformanceMode::disabled), QStringLiteral("PerformanceMode.disabled"));
    EXPECT_EQ(performanceModeFromName(QStringLiteral("coreml")), PerformanceMode::coreml);
    EXPECT_EQ(performanceModeFromName(QStringLiteral("auto")), PerformanceMode::auto_);
    EXPECT_EQ(performanceModeFromName(QStringLiteral("Auto")), std::nullopt);
    // A default configuration therefore means the same as passing none: auto mode, with the thread
    // count left to the processors.
    const PerformanceConfig defaults;
    EXPECT_EQ(defaults.mode, PerformanceMode::auto_);
    EXPECT_EQ(defaults.numThreads, std::nullopt);
}

} // namespace
