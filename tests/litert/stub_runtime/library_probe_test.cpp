// The binding layer against a recording stand-in library that sits in the executable's folder
// under the real library's name.
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/litert_test_support.h"
#include "litert/native_library.h"
#include "litert/tensorflow_lite_bindings.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

using namespace tolvic;
using tolvic::test::EnvGuard;
using tolvic::test::runOnFreshThread;

namespace {

// The path is absolute because bare names are refused, and it must match letter for letter what
// path() and libraryPath() report.
QString exeLibrary()
{
    return executableDirectory() + QStringLiteral("/libtensorflowlite_c.so");
}

TEST(ProbeLibraryPaths, EmptyVariableIsNotRecorded)
{
    // The variable is set but empty, which differs from unset. It must not count as a candidate,
    // so the fallback is the one entry in the attempts list.
    EnvGuard env("TFLITE_LIB_PATH", QByteArray(""));
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"), {exeLibrary()});
    ASSERT_TRUE(library);
    EXPECT_EQ(attempts, QStringList{exeLibrary()});
    EXPECT_EQ(library->path(), exeLibrary());
    // The binding is kept per thread, so a fresh thread is needed to make one that looks at the
    // variable as it is set here.
    runOnFreshThread([] { EXPECT_EQ(tfliteBinding().libraryPath(), exeLibrary()); });
}

TEST(ProbeLibraryPaths, VariableThatDoesNotOpenFallsBackToTheExecutableFolder)
{
    QTemporaryDir dir;
    const QString notALibrary = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(notALibrary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file exists and can be read, so the attempt fails on its content and not on a missing
    // path.
    file.write("not a library");
    // Closing writes the buffered text to disk before the loader looks at the file.
    file.close();
    EnvGuard env("TFLITE_LIB_PATH", notALibrary.toUtf8());
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"), {exeLibrary()});
    ASSERT_TRUE(library);
    // The entry from the variable carries the variable's name in front, the fallback is the plain
    // path. A failed attempt stays in the list, and the one that opened comes last.
    EXPECT_EQ(attempts, (QStringList{QStringLiteral("TFLITE_LIB_PATH: ") + notALibrary, exeLibrary()}));
    runOnFreshThread([] { EXPECT_EQ(tfliteBinding().libraryPath(), exeLibrary()); });
}

TEST(ProbeLibraryPaths, VariableNamingALibraryWins)
{
    EnvGuard env("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_NO_XNNPACK_PATH));
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"), {exeLibrary()});
    ASSERT_TRUE(library);
    // Probing stops at the first library that opens, so the fallback is never recorded.
    EXPECT_EQ(attempts, QStringList{QStringLiteral("TFLITE_LIB_PATH: " LITERT_STUB_NO_XNNPACK_PATH)});
    runOnFreshThread([] { EXPECT_EQ(tfliteBinding().libraryPath(), QStringLiteral(LITERT_STUB_NO_XNNPACK_PATH)); });
}

TEST(ProbeLibraryPaths, OnlyAbsolutePathsAreOpened)
{
    // A bare file name would be looked up on the loader's search path: it is refused, even
    // though the working directory holds a library of that name.
    const QString before = QDir::currentPath();
    // The working directory belongs to the whole process, so the old one is noted first and put
    // back below.
    ASSERT_TRUE(QDir::setCurrent(executableDirectory()));
    EnvGuard env("TFLITE_LIB_PATH", QByteArray("libtensorflowlite_c.so"));
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"), {QStringLiteral("libtflite_custom_ops.so")});
    // Put back before the checks, so that a failing check cannot leave the other tests in this
    // folder.
    QDir::setCurrent(before);
    EXPECT_FALSE(library);
    // Refused names are still listed, in the order they were considered, so the failure text can
    // show them.
    EXPECT_EQ(attempts,
              (QStringList{QStringLiteral("TFLITE_LIB_PATH: libtensorflowlite_c.so"), QStringLiteral("libtflite_custom_ops.so")}));
}

TEST(ProbeLibraryPaths, BothFailListsBothInOrder)
{
    EnvGuard env("TFLITE_LIB_PATH", QByteArray("/nonexistent/libtensorflowlite_c.so"));
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_LIB_PATH"), {QStringLiteral("/also/missing.so")});
    EXPECT_FALSE(library);
    // The whole text is compared: each attempt becomes one indented line in list order, followed
    // by the fixed advice.
    EXPECT_EQ(tfliteLibraryLoadFailureText(attempts),
              QStringLiteral("Failed to load TensorFlow Lite library. Attempted paths:\n"
                             "  - TFLITE_LIB_PATH: /nonexistent/libtensorflowlite_c.so\n"
                             "  - /also/missing.so\n"
                             "\n"
                             "Solutions:\n"
                             "  1. For production apps: Ensure native libraries are bundled correctly\n"
                             "  2. For testing: Set TFLITE_LIB_PATH environment variable:\n"
                             "     TFLITE_LIB_PATH=/path/to/library scripts/test\n"
                             "  3. For testing: Ensure libraries exist in the project fallback locations"));
}

TEST(TfliteBinding, OnePerThreadKeptForTheThread)
{
    TensorFlowLiteBindings *first = &tfliteBinding();
    EXPECT_EQ(&tfliteBinding(), first);
    TensorFlowLiteBindings *other = nullptr;
    // The pointer is only compared and never followed, since the object belongs to the other
    // thread.
    runOnFreshThread([&] { other = &tfliteBinding(); });
    EXPECT_NE(other, first);
    // Once opened, the library stays: a changed variable does not matter on this thread.
    EnvGuard env("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_NO_XNNPACK_PATH));
    EXPECT_EQ(&tfliteBinding(), first);
    // This holds only while the main thread's binding was first opened from the executable's
    // folder. The other tests here ask for bindings on fresh threads, so their variables do not
    // decide this one.
    EXPECT_EQ(first->libraryPath(), exeLibrary());
}

TEST(TfliteBinding, LibraryWithoutDelegateExportsFailsOnlyThoseFunctions)
{
    EnvGuard env("TFLITE_LIB_PATH", QByteArray(LITERT_STUB_NO_XNNPACK_PATH));
    runOnFreshThread([] {
        // Getting the binding succeeds although functions are missing: a missing name shows only
        // when that function is called.
        auto &tflite = tfliteBinding();
        TfLiteInterpreterOptions *options = tflite.TfLiteInterpreterOptionsCreate();
        ASSERT_NE(options, nullptr);
        tflite.TfLiteInterpreterOptionsSetNumThreads(options, 2);
        try {
            // The call must throw before the next line is reached, so arriving there is reported
            // as a failure.
            tflite.TfLiteXNNPackDelegateOptionsDefault();
            ADD_FAILURE() << "no lookup error";
        } catch (const TfLiteSymbolLookupError &e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("TfLiteXNNPackDelegateOptionsDefault"))) << e.text().toStdString();
        }
        // The null pointers never reach a library function, because the lookup of its name fails
        // first.
        EXPECT_THROW(tflite.TfLiteXNNPackDelegateCreate(nullptr), TfLiteSymbolLookupError);
        EXPECT_THROW(tflite.TfLiteXNNPackDelegateDelete(nullptr), TfLiteSymbolLookupError);
        // A failed lookup stores nothing: the next call fails the same way.
        EXPECT_THROW(tflite.TfLiteXNNPackDelegateOptionsDefault(), TfLiteSymbolLookupError);
        // The functions that exist stay usable.
        EXPECT_NE(tflite.TfLiteInterpreterOptionsCreate(), nullptr);
    });
}

} // namespace
