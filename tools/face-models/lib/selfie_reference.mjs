// The reference runtime cannot run the selfie segmentation models: their custom operation
// "Convolution2DTransposeBias" has no kernel there. This rewrites a copy of such a model so that
// the operation is expressed with builtin operators: TRANSPOSE_CONV (same kernel, padding and
// strides, read from the operation's 12 bytes of options) followed by an ADD of the bias.
// `probe` additionally exposes the operation's input and the rewritten result as model outputs,
// so that the rewrite itself can be checked against a direct computation.
import { readModel, writeModel, opName, OP, TT, PADDING } from './tflite_schema.mjs';

export function parseTransposeConvBiasOptions(bytes) {
  if (!bytes || bytes.length !== 12) throw new Error(`custom options of ${bytes?.length} bytes`);
  const v = new DataView(bytes.buffer, bytes.byteOffset, 12);
  const padding = v.getInt32(0, true); // 1 = same, 2 = valid
  if (padding !== 1 && padding !== 2) throw new Error(`padding code ${padding}`);
  return { padding: padding === 1 ? 'SAME' : 'VALID', strideW: v.getInt32(4, true), strideH: v.getInt32(8, true) };
}

export function rewriteTransposeConvBias(bytes, { probe = false } = {}) {
  const model = readModel(bytes);
  const sg = model.subgraphs[0];
  const index = sg.operators.findIndex((op) => opName(model, op) === 'CUSTOM:Convolution2DTransposeBias');
  if (index < 0) throw new Error('the model has no Convolution2DTransposeBias');
  const op = sg.operators[index];
  const params = parseTransposeConvBiasOptions(op.custom_options);
  const [input, kernel, bias] = op.inputs;
  const output = op.outputs[0];
  const outShape = sg.tensors[output].shape;

  const opcode = (builtin) => {
    let i = model.operator_codes.findIndex((c) => c.builtin_code === builtin && !c.custom_code);
    if (i < 0) {
      model.operator_codes.push({ deprecated_builtin_code: builtin, builtin_code: builtin, version: 1 });
      i = model.operator_codes.length - 1;
    }
    return i;
  };
  model.buffers.push({ data: new Uint8Array(Int32Array.from(outShape).buffer) });
  sg.tensors.push({ name: `${sg.tensors[output].name}/output_shape`, shape: [4], type: TT.INT32, buffer: model.buffers.length - 1 });
  const shapeTensor = sg.tensors.length - 1;
  model.buffers.push({ data: null });
  sg.tensors.push({ name: `${sg.tensors[output].name}/transpose_conv`, shape: outShape.slice(), type: TT.FLOAT32, buffer: model.buffers.length - 1 });
  const convOut = sg.tensors.length - 1;

  const transposeConv = {
    opcode_index: opcode(OP.TRANSPOSE_CONV),
    inputs: [shapeTensor, kernel, input],
    outputs: [convOut],
    builtin_options: { type: 'TransposeConvOptions', padding: PADDING[params.padding], stride_w: params.strideW, stride_h: params.strideH },
  };
  const addBias = {
    opcode_index: opcode(OP.ADD),
    inputs: [convOut, bias],
    outputs: [output],
    builtin_options: { type: 'AddOptions' },
  };
  sg.operators.splice(index, 1, transposeConv, addBias);
  if (probe) sg.outputs = [...sg.outputs, input, output];

  // The custom operation's code stays in the table unused; drop it so the copy has no custom op.
  const customCode = op.opcode_index;
  model.operator_codes.splice(customCode, 1);
  for (const o of sg.operators) if (o.opcode_index > customCode) o.opcode_index -= 1;
  const kernelValues = constantFloats(model, sg, kernel);
  const biasValues = constantFloats(model, sg, bias);
  return { bytes: writeModel(model), params, kernel: kernelValues, kernelShape: sg.tensors[kernel].shape, bias: biasValues.data };
}

function halfToFloat(h) {
  const sign = h & 0x8000 ? -1 : 1;
  const exp = (h >> 10) & 0x1f;
  const frac = h & 0x3ff;
  if (exp === 0) return sign * frac * 2 ** -24;
  if (exp === 31) return frac ? NaN : sign * Infinity;
  return sign * (1 + frac / 1024) * 2 ** (exp - 15);
}

// The values of a float constant, read through the DEQUANTIZE (float16 -> float32) that makes it.
function constantFloats(model, sg, tensor) {
  const producer = sg.operators.find((o) => o.outputs.includes(tensor));
  const source = producer && opName(model, producer) === 'DEQUANTIZE' ? sg.tensors[producer.inputs[0]] : sg.tensors[tensor];
  const bytes = model.buffers[source.buffer].data;
  if (!bytes) throw new Error(`${source.name} is not a constant`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let data;
  if (source.type === TT.FLOAT16) data = Float32Array.from({ length: bytes.length / 2 }, (_, i) => halfToFloat(view.getUint16(2 * i, true)));
  else if (source.type === TT.FLOAT32) data = Float32Array.from({ length: bytes.length / 4 }, (_, i) => view.getFloat32(4 * i, true));
  else throw new Error(`${source.name} has type ${source.type}`);
  return { data, shape: source.shape };
}

// Direct computation of the operation: a transpose convolution (kernel [out, kh, kw, in]) plus
// bias, in double precision. Only what the segmentation models use: one output channel count,
// SAME padding with no remainder (output = input * stride).
export function transposeConvBias(input, inShape, kernel, kernelShape, bias, params) {
  const [, ih, iw, ic] = inShape;
  const [oc, kh, kw] = kernelShape;
  const oh = ih * params.strideH;
  const ow = iw * params.strideW;
  const padH = Math.max(0, ((ih - 1) * params.strideH + kh - oh) >> 1);
  const padW = Math.max(0, ((iw - 1) * params.strideW + kw - ow) >> 1);
  const out = new Float64Array(oh * ow * oc);
  for (let y = 0; y < ih; ++y) for (let x = 0; x < iw; ++x) for (let ky = 0; ky < kh; ++ky) for (let kx = 0; kx < kw; ++kx) {
    const oy = y * params.strideH + ky - padH;
    const ox = x * params.strideW + kx - padW;
    if (oy < 0 || ox < 0 || oy >= oh || ox >= ow) continue;
    for (let o = 0; o < oc; ++o) {
      let sum = 0;
      for (let c = 0; c < ic; ++c) sum += input[((y * iw + x) * ic) + c] * kernel[((o * kh + ky) * kw + kx) * ic + c];
      out[(oy * ow + ox) * oc + o] += sum;
    }
  }
  for (let i = 0; i < out.length; ++i) out[i] += bias[i % oc];
  return { data: out, shape: [1, oh, ow, oc] };
}
