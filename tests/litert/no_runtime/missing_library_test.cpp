// The binding layer when the executable's folder holds neither library.
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/litert_test_support.h"
#include "litert/tensorflow_lite_bindings.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace tolvic;
using tolvic::test::EnvGuard;
using tolvic::test::errorText;
using tolvic::test::runOnFreshThread;

namespace {

// Builds the whole message, since the tests compare complete texts and not fragments. Each attempt
// gets its own line in the order given. The closing literal starts with a newline, so a blank line
// separates the last path from the solutions. Any change of wording or spacing in the binding
// layer's message must be repeated here.
QString expectedText(const QStringList &attempts)
{
    QString text = QStringLiteral("Failed to load TensorFlow Lite library. Attempted paths:\n");
    for (const QString &attempt : attempts)
        text += QStringLiteral("  - ") + attempt + QLatin1Char('\n');
    return text
           + QStringLiteral("\nSolutions:\n"
                            "  1. For production apps: Ensure native libraries are bundled correctly\n"
                            "  2. For testing: Set TFLITE_LIB_PATH environment variable:\n"
                            "     TFLITE_LIB_PATH=/path/to/library scripts/test\n"
                            "  3. For testing: Ensure libraries exist in the project fallback locations");
}

// The tests below expect this path as the last attempt, after the one from the environment
// variable if that is set.
const QString exeLibrary()
{
    return executableDirectory() + QStringLiteral("/libtensorflowlite_c.so");
}

TEST(MissingLibrary, FailureListsTheExecutableFolder)
{
    // Must be unset: a value inherited from the caller's shell would add a line ahead of the
    // folder's, or even load a library.
    EnvGuard env("TFLITE_LIB_PATH", std::nullopt);
    runOnFreshThread([] {
        // errorText catches only the named type. Any other exception leaves the body, is carried
        // over by runOnFreshThread and fails the test there.
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { tfliteBinding(); }), expectedText({exeLibrary()}));
        // Every operation of the layer fails the same way.
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { Interpreter::fromBuffer(QByteArray("model")); }), expectedText({exeLibrary()}));
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { InterpreterFactory::create(); }), expectedText({exeLibrary()}));
    });
}

TEST(MissingLibrary, VariableAndFolderListedInOrder)
{
    // The path does not exist, so the search goes on to the executable's folder. The message
    // labels this attempt with the variable's name, while the folder's attempt has no label.
    EnvGuard env("TFLITE_LIB_PATH", QByteArray("/nonexistent/libtensorflowlite_c.so"));
    runOnFreshThread([] {
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { tfliteBinding(); }),
                  expectedText({QStringLiteral("TFLITE_LIB_PATH: /nonexistent/libtensorflowlite_c.so"), exeLibrary()}));
    });
}

TEST(MissingLibrary, NothingIsStoredSoTheNextAccessSearchesAgain)
{
    EnvGuard env("TFLITE_LIB_PATH", std::nullopt);
    // Captures the guard by reference because the variable changes in the middle of the body. The
    // thread is joined before the guard is destroyed, so the reference stays valid.
    runOnFreshThread([&] {
        EXPECT_THROW(tfliteBinding(), TfLiteUnsupportedError);
        // Both accesses run on the same thread, so the second can succeed only if the first
        // failure was not remembered.
        env.set(QByteArray(LITERT_STUB_FULL_PATH));
        EXPECT_EQ(tfliteBinding().libraryPath(), QStringLiteral(LITERT_STUB_FULL_PATH));
    });
}

TEST(MissingCustomOpsLibrary, ConsultedOnlyWhenTheOperationIsRegistered)
{
    // The main library has to load here, so that the custom-operations library is the only one
    // that can fail.
    EnvGuard lib("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_FULL_PATH));
    EnvGuard ops("TFLITE_CUSTOM_OPS_PATH", QByteArray("/nonexistent/libtflite_custom_ops.so"));
    runOnFreshThread([&] {
        // Without the custom operation the custom-operations library is never looked for.
        auto [options, delegate] = InterpreterFactory::create();
        EXPECT_NE(options.handle(), nullptr);
        // Unlike the main library's message, this one has no solutions and no newline after the
        // last path.
        const QString expected = QStringLiteral("Failed to load custom ops library.\nAttempted paths:\n"
                                                "  - TFLITE_CUSTOM_OPS_PATH: /nonexistent/libtflite_custom_ops.so\n  - ")
                                 + executableDirectory() + QStringLiteral("/libtflite_custom_ops.so");
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { InterpreterFactory::create(std::nullopt, true); }), expected);
        // Nothing was stored: once the variable names a library, the next call finds it.
        ops.set(QByteArray(LITERT_STUB_FULL_PATH));
        // The same stub file now serves as both libraries. A handle that is not null shows that
        // the registration went through.
        auto [withOp, withOpDelegate] = InterpreterFactory::create(std::nullopt, true);
        EXPECT_NE(withOp.handle(), nullptr);
    });
}

TEST(MissingCustomOpsLibrary, TextWithoutTheVariable)
{
    EnvGuard lib("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_FULL_PATH));
    // With the variable unset its line is left out altogether, and the folder's path is the only
    // attempt listed.
    EnvGuard ops("TFLITE_CUSTOM_OPS_PATH", std::nullopt);
    runOnFreshThread([] {
        EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { InterpreterFactory::create(std::nullopt, true); }),
                  QStringLiteral("Failed to load custom ops library.\nAttempted paths:\n  - ") + executableDirectory()
                      + QStringLiteral("/libtflite_custom_ops.so"));
    });
}

} // namespace
