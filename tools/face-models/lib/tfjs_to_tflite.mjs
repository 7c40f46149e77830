// Converts a TensorFlow.js graph model (model.json + weights) into a TFLite model.
//
// Covers the operators of the converted face models: _FusedConv2D (BiasAdd, optionally followed by
// Relu or Prelu), DepthwiseConv2dNative, AddV2, Relu, Prelu, MaxPool, Pad, Reshape, ConcatV2 and
// Identity. Weights are float32/int32 arrays in the .bin files, laid out in manifest order.
// Anything else fails the conversion with the operator's name.
import fs from 'fs';
import path from 'path';
import { OP, TT, PADDING, ACTIVATION } from './tflite_schema.mjs';

const DTYPE_BYTES = { float32: 4, int32: 4 };

export function loadTfjsGraph(jsonPath) {
  const json = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  const weights = new Map();
  for (const group of json.weightsManifest) {
    const bin = Buffer.concat(group.paths.map((p) => fs.readFileSync(path.join(path.dirname(jsonPath), p))));
    let offset = 0;
    for (const w of group.weights) {
      if (w.quantization) throw new Error(`quantised weight ${w.name} is not supported`);
      const count = w.shape.reduce((a, b) => a * b, 1);
      const bytes = DTYPE_BYTES[w.dtype];
      if (!bytes) throw new Error(`weight ${w.name} has dtype ${w.dtype}`);
      const slice = bin.buffer.slice(bin.byteOffset + offset, bin.byteOffset + offset + count * bytes);
      const data = w.dtype === 'float32' ? new Float32Array(slice) : new Int32Array(slice);
      weights.set(w.name, { dtype: w.dtype, shape: w.shape, data });
      offset += count * bytes;
    }
    if (offset !== bin.length) throw new Error(`weights of ${jsonPath}: ${offset} bytes described, ${bin.length} present`);
  }
  return { json, nodes: json.modelTopology.node, weights };
}

const b64 = (s) => Buffer.from(s, 'base64').toString('utf8');
const attrInts = (node, key) => (node.attr?.[key]?.list?.i || []).map(Number);
const attrStr = (node, key) => (node.attr?.[key]?.s ? b64(node.attr[key].s) : null);
const attrStrList = (node, key) => (node.attr?.[key]?.list?.s || []).map(b64);

function convOut(inSize, k, stride, padding) {
  return padding === 'SAME' ? Math.ceil(inSize / stride) : Math.floor((inSize - k) / stride) + 1;
}

// Builds a TFLite model (the plain object that writeModel takes) incrementally.
export class TfliteModelBuilder {
  constructor(description) {
    this.description = description;
    this.buffers = [{ data: null }];
    this.tensors = [];
    this.operators = [];
    this.opcodes = [];
    this.opcodeIndex = new Map();
    this.inputs = [];
    this.outputs = [];
  }

  addTensor(name, shape, type = TT.FLOAT32, data = null) {
    let buffer = 0;
    if (data) {
      this.buffers.push({ data: new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice() });
      buffer = this.buffers.length - 1;
    }
    this.tensors.push({ name, shape: shape.slice(), type, buffer });
    return this.tensors.length - 1;
  }

  opcode(builtin) {
    if (!this.opcodeIndex.has(builtin)) {
      this.opcodes.push({ deprecated_builtin_code: Math.min(builtin, 127), builtin_code: builtin, version: 1 });
      this.opcodeIndex.set(builtin, this.opcodes.length - 1);
    }
    return this.opcodeIndex.get(builtin);
  }

  addOp(builtin, inputs, outputs, options = null) {
    this.operators.push({ opcode_index: this.opcode(builtin), inputs, outputs, builtin_options: options });
  }

  shape(t) { return this.tensors[t].shape; }

  toModel() {
    return {
      version: 3,
      description: this.description,
      operator_codes: this.opcodes,
      subgraphs: [{ tensors: this.tensors, inputs: this.inputs, outputs: this.outputs, operators: this.operators, name: 'main' }],
      buffers: this.buffers,
    };
  }
}

function topoOrder(nodes) {
  const byName = new Map(nodes.map((n) => [n.name, n]));
  const done = new Set();
  const order = [];
  const visit = (n, stack) => {
    if (done.has(n.name)) return;
    if (stack.has(n.name)) throw new Error(`cycle at ${n.name}`);
    stack.add(n.name);
    for (const i of n.input || []) {
      const dep = byName.get(i.split(':')[0].replace(/^\^/, ''));
      if (!dep) throw new Error(`${n.name} reads unknown ${i}`);
      visit(dep, stack);
    }
    stack.delete(n.name);
    done.add(n.name);
    order.push(n);
  };
  for (const n of nodes) visit(n, new Set());
  return order;
}

// Converts the graph. `cleanName` shortens node names for tensor names. Returns the builder and a
// map from graph output node names (Identity nodes) to tensor indices; the caller chooses the
// model's outputs (and may add operators after them).
export function convertGraph(graph, { description, cleanName = (n) => n } = {}) {
  const { nodes, weights } = graph;
  const mb = new TfliteModelBuilder(description);
  const tensorOf = new Map(); // node name -> tensor index
  const constOf = (name) => {
    const w = weights.get(name);
    if (!w) throw new Error(`constant ${name} has no weights`);
    return w;
  };
  const input = (n, i) => {
    const name = n.input[i];
    const t = tensorOf.get(name);
    if (t === undefined) throw new Error(`${n.name}: input ${name} is not a tensor`);
    return t;
  };
  const out = (n, shape) => {
    const t = mb.addTensor(cleanName(n.name), shape);
    tensorOf.set(n.name, t);
    return t;
  };
  const floatConst = (name, shape, data) => mb.addTensor(cleanName(name), shape, TT.FLOAT32, data);
  const intConst = (name, shape, data) => mb.addTensor(cleanName(name), shape, TT.INT32, Int32Array.from(data));

  const identities = new Map();
  for (const n of topoOrder(nodes)) {
    switch (n.op) {
      case 'Const':
        break; // materialised where used (filters are laid out per operator)
      case 'Placeholder': {
        const dims = n.attr.shape.shape.dim.map((d) => Number(d.size));
        const t = out(n, dims.map((d) => (d < 0 ? 1 : d)));
        mb.inputs.push(t);
        break;
      }
      case '_FusedConv2D': {
        const x = input(n, 0);
        const f = constOf(n.input[1]);
        const bias = constOf(n.input[2]);
        const fused = attrStrList(n, 'fused_ops');
        const strides = attrInts(n, 'strides');
        const dil = attrInts(n, 'dilations');
        const padding = attrStr(n, 'padding');
        if (attrStr(n, 'data_format') !== 'NHWC') throw new Error(`${n.name}: data format`);
        if (dil.some((d) => d !== 1)) throw new Error(`${n.name}: dilation`);
        if (fused[0] !== 'BiasAdd' || fused.length > 2) throw new Error(`${n.name}: fused ${fused}`);
        const [kh, kw, ci, co] = f.shape;
        // HWIO -> OHWI
        const filter = new Float32Array(co * kh * kw * ci);
        for (let h = 0; h < kh; ++h) for (let w = 0; w < kw; ++w) for (let i = 0; i < ci; ++i) for (let o = 0; o < co; ++o) {
          filter[((o * kh + h) * kw + w) * ci + i] = f.data[((h * kw + w) * ci + i) * co + o];
        }
        const [nb, ih, iw] = mb.shape(x);
        const shape = [nb, convOut(ih, kh, strides[1], padding), convOut(iw, kw, strides[2], padding), co];
        const ft = floatConst(`${n.input[1]}`, [co, kh, kw, ci], filter);
        const bt = floatConst(`${n.input[2]}`, [co], bias.data);
        const act = fused[1] === 'Relu' ? ACTIVATION.RELU : ACTIVATION.NONE;
        const options = { type: 'Conv2DOptions', padding: PADDING[padding], stride_w: strides[2], stride_h: strides[1], fused_activation_function: act };
        if (fused[1] === 'Prelu') {
          const conv = mb.addTensor(cleanName(`${n.name}/conv`), shape);
          mb.addOp(OP.CONV_2D, [x, ft, bt], [conv], options);
          const alpha = constOf(n.input[3]);
          const at = floatConst(n.input[3], alpha.shape, alpha.data);
          mb.addOp(OP.PRELU, [conv, at], [out(n, shape)]);
        } else if (fused[1] === undefined || fused[1] === 'Relu') {
          mb.addOp(OP.CONV_2D, [x, ft, bt], [out(n, shape)], options);
        } else {
          throw new Error(`${n.name}: fused ${fused}`);
        }
        break;
      }
      case 'DepthwiseConv2dNative': {
        const x = input(n, 0);
        const f = constOf(n.input[1]);
        const strides = attrInts(n, 'strides');
        const dil = attrInts(n, 'dilations');
        const padding = attrStr(n, 'padding');
        if (dil.some((d) => d !== 1)) throw new Error(`${n.name}: dilation`);
        const [kh, kw, ci, mult] = f.shape;
        // [kh, kw, ci, mult] is already [1, kh, kw, ci * mult] in memory.
        const ft = floatConst(n.input[1], [1, kh, kw, ci * mult], f.data);
        const bt = floatConst(`${n.name}/zero_bias`, [ci * mult], new Float32Array(ci * mult));
        const [nb, ih, iw] = mb.shape(x);
        const shape = [nb, convOut(ih, kh, strides[1], padding), convOut(iw, kw, strides[2], padding), ci * mult];
        mb.addOp(OP.DEPTHWISE_CONV_2D, [x, ft, bt], [out(n, shape)], {
          type: 'DepthwiseConv2DOptions', padding: PADDING[padding], stride_w: strides[2], stride_h: strides[1], depth_multiplier: mult,
        });
        break;
      }
      case 'AddV2': {
        const a = input(n, 0);
        const b = input(n, 1);
        if (JSON.stringify(mb.shape(a)) !== JSON.stringify(mb.shape(b))) throw new Error(`${n.name}: broadcasting add`);
        mb.addOp(OP.ADD, [a, b], [out(n, mb.shape(a))], { type: 'AddOptions' });
        break;
      }
      case 'Relu': {
        const a = input(n, 0);
        mb.addOp(OP.RELU, [a], [out(n, mb.shape(a))]);
        break;
      }
      case 'Prelu': {
        const a = input(n, 0);
        const alpha = constOf(n.input[1]);
        const at = floatConst(n.input[1], alpha.shape, alpha.data);
        mb.addOp(OP.PRELU, [a, at], [out(n, mb.shape(a))]);
        break;
      }
      case 'MaxPool': {
        const x = input(n, 0);
        const k = attrInts(n, 'ksize');
        const strides = attrInts(n, 'strides');
        const padding = attrStr(n, 'padding');
        const [nb, ih, iw, c] = mb.shape(x);
        const shape = [nb, convOut(ih, k[1], strides[1], padding), convOut(iw, k[2], strides[2], padding), c];
        mb.addOp(OP.MAX_POOL_2D, [x], [out(n, shape)], {
          type: 'Pool2DOptions', padding: PADDING[padding], stride_w: strides[2], stride_h: strides[1], filter_width: k[2], filter_height: k[1],
        });
        break;
      }
      case 'Pad': {
        const x = input(n, 0);
        const p = constOf(n.input[1]);
        const pt = intConst(n.input[1], p.shape, p.data);
        const shape = mb.shape(x).map((d, i) => d + p.data[2 * i] + p.data[2 * i + 1]);
        mb.addOp(OP.PAD, [x, pt], [out(n, shape)], { type: 'PadOptions' });
        break;
      }
      case 'Reshape': {
        const x = input(n, 0);
        const s = constOf(n.input[1]);
        const total = mb.shape(x).reduce((a, b) => a * b, 1);
        const known = Array.from(s.data).filter((d) => d >= 0).reduce((a, b) => a * b, 1);
        const shape = Array.from(s.data).map((d) => (d < 0 ? total / known : d));
        if (shape.reduce((a, b) => a * b, 1) !== total) throw new Error(`${n.name}: reshape of ${total} elements to ${shape}`);
        const st = intConst(n.input[1], [shape.length], shape);
        mb.addOp(OP.RESHAPE, [x, st], [out(n, shape)], { type: 'ReshapeOptions', new_shape: shape });
        break;
      }
      case 'ConcatV2': {
        const count = Number(n.attr.N.i);
        const parts = Array.from({ length: count }, (_, i) => input(n, i));
        const rank = mb.shape(parts[0]).length;
        let axis = constOf(n.input[count]).data[0];
        if (axis < 0) axis += rank;
        const shape = mb.shape(parts[0]).slice();
        shape[axis] = parts.reduce((sum, t) => sum + mb.shape(t)[axis], 0);
        mb.addOp(OP.CONCATENATION, parts, [out(n, shape)], { type: 'ConcatenationOptions', axis });
        break;
      }
      case 'Identity':
        identities.set(n.name, input(n, 0));
        tensorOf.set(n.name, input(n, 0));
        break;
      default:
        throw new Error(`operator ${n.op} (${n.name}) is not supported by the converter`);
    }
  }
  return { builder: mb, graphOutputs: identities };
}

// Appends a CONCATENATION of `parts` along `axis` and returns the new tensor.
export function appendConcat(mb, name, parts, axis) {
  const shape = mb.shape(parts[0]).slice();
  shape[axis] = parts.reduce((sum, t) => sum + mb.shape(t)[axis], 0);
  const t = mb.addTensor(name, shape);
  mb.addOp(OP.CONCATENATION, parts, [t], { type: 'ConcatenationOptions', axis });
  return t;
}
