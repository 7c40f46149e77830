#pragma once

#include "litert/tflite_c_types.h"

#include <QString>
#include <QStringList>

namespace tolvic {

// The custom operation "Convolution2DTransposeBias" that the segmentation models use. Its kernel
// lives in the custom-operations library, opened on a thread the first time the operation is
// registered there and kept, with the registration, until the thread ends.
class TransposeConvBiasOp {
public:
    static constexpr const char *kName = "Convolution2DTransposeBias";

    // Opens the custom-operations library on this thread (from "TFLITE_CUSTOM_OPS_PATH", then the
    // executable's folder) and takes the operation's registration. Does nothing once the library is
    // open. Nothing opens: TfLiteUnsupportedError listing the places tried. The registration export
    // missing: TfLiteSymbolLookupError (the library stays open, no registration is kept).
    static void loadLibrary();

    // Registers the operation (versions 1 to 1) on the options. Fails as loadLibrary() does, and
    // with "Custom op registration not available" when the library is open but gave no registration.
    static void registerWithOptions(TfLiteInterpreterOptions *options);

    // The failure text when the custom-operations library cannot be opened.
    static QString loadFailureText(const QStringList &attempts);
};

} // namespace tolvic
