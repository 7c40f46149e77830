/* The custom operations library: one export per operation, each returning the operation's
 * registration (valid for the life of the process). */
#ifndef TOLVIC_TFLITE_CUSTOM_OPS_H
#define TOLVIC_TFLITE_CUSTOM_OPS_H

#include "tensorflowlite_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "Convolution2DTransposeBias": a transposed convolution plus bias. Inputs: the activation
 * (N, H, W, I), the filter (O, KH, KW, I) and the bias (O), all float32. Options: 12 bytes, three
 * int32 values: padding (1 same, 2 valid), stride width, stride height. */
TFL_CAPI_EXPORT const TfLiteRegistration *TfLiteExt_RegisterConvolution2DTransposeBias(void);

#ifdef __cplusplus
}
#endif

#endif
