/*
 * Makes the transposed-convolution-with-bias operation available to interpreter options.
 * Registering looks in per-thread state, opens the custom-operations library there if no
 * registration is held yet, and then passes the registration and a kept name to the thread's
 * inference bindings. Since the state is per thread, each thread that registers the operation
 * opens the library for itself and no locking is needed.
 */
#include "litert/transpose_conv_bias_op.h"

#include "litert/litert_errors.h"
#include "litert/native_library.h"
#include "litert/tensorflow_lite_bindings.h"

#include <QByteArray>

#include <memory>

namespace tolvic {

namespace {

struct CustomOpState {
    std::unique_ptr<NativeLibrary> library;
    const TfLiteRegistration *registration = nullptr;
    // Every options object that registered the operation refers to this name.
    std::unique_ptr<QByteArray> name;
};

CustomOpState &state()
{
    thread_local CustomOpState threadState;
    return threadState;
}

} // namespace

QString TransposeConvBiasOp::loadFailureText(const QStringList &attempts)
{
    QStringList lines;
    lines << QStringLiteral("Failed to load custom ops library.") << QStringLiteral("Attempted paths:");
    for (const QString &attempt : attempts)
        lines << QStringLiteral("  - ") + attempt;
    return lines.join(QLatin1Char('\n'));
}

void TransposeConvBiasOp::loadLibrary()
{
    CustomOpState &s = state();
    if (s.library)
        return;
    QStringList attempts;
    auto library = probeLibraryPaths(attempts, QStringLiteral("TFLITE_CUSTOM_OPS_PATH"),
                                     {executableDirectory() + QLatin1Char('/') + tfliteCustomOpsLibraryFileName()});
    if (!library)
        throw TfLiteUnsupportedError(loadFailureText(attempts));
    // Stored before the lookup, so a missing export leaves the library open: the first
    // registration fails with the lookup error, later ones skip the load and reach the state error
    // in registerWithOptions().
    s.library = std::move(library);
    using Register = const TfLiteRegistration *();
    QString error;
    auto *registerOp = reinterpret_cast<Register *>(s.library->resolve("TfLiteExt_RegisterConvolution2DTransposeBias", &error));
    if (registerOp == nullptr)
        throw TfLiteSymbolLookupError(error);
    s.registration = registerOp();
}

void TransposeConvBiasOp::registerWithOptions(TfLiteInterpreterOptions *options)
{
    CustomOpState &s = state();
    if (s.registration == nullptr)
        loadLibrary();
    if (s.registration == nullptr)
        throw TfLiteStateError(QStringLiteral("Custom op registration not available"));
    // Created once per thread and never reassigned, so the pointer handed to the options below
    // stays valid until the thread ends.
    if (!s.name)
        s.name = std::make_unique<QByteArray>(kName);
    tfliteBinding().TfLiteInterpreterOptionsAddCustomOp(options, s.name->constData(), s.registration, 1, 1);
}

} // namespace tolvic
