// Reads and writes the TFLite model format (a FlatBuffer with the file identifier "TFL3").
//
// Only the tables and option tables that the face models use are described. Reading fails on a
// field this description does not know, so a model rewritten through read() and write() never
// loses a field silently.
import * as flatbuffers from 'flatbuffers';

// Scalar kinds: [byte size, reader, builder add-field method].
const SCALARS = {
  bool: [1, (bb, p) => bb.readUint8(p) !== 0, 'addFieldInt8'],
  int8: [1, (bb, p) => bb.readInt8(p), 'addFieldInt8'],
  uint8: [1, (bb, p) => bb.readUint8(p), 'addFieldInt8'],
  int16: [2, (bb, p) => bb.readInt16(p), 'addFieldInt16'],
  int32: [4, (bb, p) => bb.readInt32(p), 'addFieldInt32'],
  uint32: [4, (bb, p) => bb.readUint32(p), 'addFieldInt32'],
  int64: [8, (bb, p) => bb.readInt64(p), 'addFieldInt64'],
  uint64: [8, (bb, p) => bb.readUint64(p), 'addFieldInt64'],
  float32: [4, (bb, p) => bb.readFloat32(p), 'addFieldFloat32'],
};

// Field helpers. A field is {name, id, kind, ...}.
const s = (name, id, scalar, def = 0) => ({ name, id, kind: 'scalar', scalar, def });
const str = (name, id) => ({ name, id, kind: 'string' });
const vec = (name, id, scalar, align) => ({ name, id, kind: 'vector', scalar, align });
const tbl = (name, id, table) => ({ name, id, kind: 'table', table });
const tvec = (name, id, table) => ({ name, id, kind: 'tables', table });
const svec = (name, id) => ({ name, id, kind: 'strings' });
const union = (name, id, unionName) => ({ name, id, kind: 'union', union: unionName });

const ACT = (id) => s('fused_activation_function', id, 'int8');

// Option tables by their BuiltinOptions union index.
export const BUILTIN_OPTIONS = {
  0: { name: 'NONE', fields: [] },
  1: { name: 'Conv2DOptions', fields: [s('padding', 0, 'int8'), s('stride_w', 1, 'int32'), s('stride_h', 2, 'int32'), ACT(3), s('dilation_w_factor', 4, 'int32', 1), s('dilation_h_factor', 5, 'int32', 1), s('quantized_bias_type', 6, 'int8')] },
  2: { name: 'DepthwiseConv2DOptions', fields: [s('padding', 0, 'int8'), s('stride_w', 1, 'int32'), s('stride_h', 2, 'int32'), s('depth_multiplier', 3, 'int32'), ACT(4), s('dilation_w_factor', 5, 'int32', 1), s('dilation_h_factor', 6, 'int32', 1)] },
  5: { name: 'Pool2DOptions', fields: [s('padding', 0, 'int8'), s('stride_w', 1, 'int32'), s('stride_h', 2, 'int32'), s('filter_width', 3, 'int32'), s('filter_height', 4, 'int32'), ACT(5)] },
  10: { name: 'ConcatenationOptions', fields: [s('axis', 0, 'int32'), ACT(1)] },
  11: { name: 'AddOptions', fields: [ACT(0), s('pot_scale_int16', 1, 'bool', true)] },
  15: { name: 'ResizeBilinearOptions', fields: [s('new_height', 0, 'int32'), s('new_width', 1, 'int32'), s('align_corners', 2, 'bool', false), s('half_pixel_centers', 3, 'bool', false)] },
  17: { name: 'ReshapeOptions', fields: [vec('new_shape', 0, 'int32')] },
  21: { name: 'MulOptions', fields: [ACT(0)] },
  22: { name: 'PadOptions', fields: [] },
  27: { name: 'ReducerOptions', fields: [s('keep_dims', 0, 'bool', false)] },
  28: { name: 'SubOptions', fields: [ACT(0), s('pot_scale_int16', 1, 'bool', true)] },
  38: { name: 'DequantizeOptions', fields: [] },
  49: { name: 'TransposeConvOptions', fields: [s('padding', 0, 'int8'), s('stride_w', 1, 'int32'), s('stride_h', 2, 'int32'), ACT(3), s('quantized_bias_type', 4, 'int8')] },
  78: { name: 'AbsOptions', fields: [] },
  91: { name: 'HardSwishOptions', fields: [] },
};
const OPTIONS_BY_NAME = Object.fromEntries(Object.entries(BUILTIN_OPTIONS).map(([k, v]) => [v.name, Number(k)]));

const TABLES = {
  Model: [s('version', 0, 'uint32'), tvec('operator_codes', 1, 'OperatorCode'), tvec('subgraphs', 2, 'SubGraph'),
    str('description', 3), tvec('buffers', 4, 'Buffer'), vec('metadata_buffer', 5, 'int32'),
    tvec('metadata', 6, 'Metadata'), tvec('signature_defs', 7, 'SignatureDef')],
  OperatorCode: [s('deprecated_builtin_code', 0, 'int8'), str('custom_code', 1), s('version', 2, 'int32', 1), s('builtin_code', 3, 'int32')],
  SubGraph: [tvec('tensors', 0, 'Tensor'), vec('inputs', 1, 'int32'), vec('outputs', 2, 'int32'), tvec('operators', 3, 'Operator'), str('name', 4)],
  Buffer: [vec('data', 0, 'uint8', 16), s('offset', 1, 'uint64', 0n), s('size', 2, 'uint64', 0n)],
  Metadata: [str('name', 0), s('buffer', 1, 'uint32')],
  SignatureDef: [tvec('inputs', 0, 'TensorMap'), tvec('outputs', 1, 'TensorMap'), str('signature_key', 2), s('subgraph_index', 4, 'uint32')],
  TensorMap: [str('name', 0), s('tensor_index', 1, 'uint32')],
  Tensor: [vec('shape', 0, 'int32'), s('type', 1, 'int8'), s('buffer', 2, 'uint32'), str('name', 3),
    tbl('quantization', 4, 'QuantizationParameters'), s('is_variable', 5, 'bool', false),
    vec('shape_signature', 7, 'int32'), s('has_rank', 8, 'bool', false)],
  QuantizationParameters: [vec('min', 0, 'float32'), vec('max', 1, 'float32'), vec('scale', 2, 'float32'),
    vec('zero_point', 3, 'int64'), s('quantized_dimension', 6, 'int32')],
  Operator: [s('opcode_index', 0, 'uint32'), vec('inputs', 1, 'int32'), vec('outputs', 2, 'int32'),
    union('builtin_options', 3, 'BuiltinOptions'), vec('custom_options', 5, 'uint8'), s('custom_options_format', 6, 'int8'),
    vec('mutating_variable_inputs', 7, 'bool'), vec('intermediates', 8, 'int32')],
};

// Builtin operator codes used here.
export const OP = {
  ADD: 0, AVERAGE_POOL_2D: 1, CONCATENATION: 2, CONV_2D: 3, DEPTHWISE_CONV_2D: 4, DEQUANTIZE: 6,
  LOGISTIC: 14, MAX_POOL_2D: 17, MUL: 18, RELU: 19, RELU6: 21, RESHAPE: 22, RESIZE_BILINEAR: 23, CUSTOM: 32, PAD: 34,
  MEAN: 40, SUB: 41, PRELU: 54, TRANSPOSE_CONV: 67, ABS: 101, HARD_SWISH: 117,
};
export const OP_NAME = Object.fromEntries(Object.entries(OP).map(([k, v]) => [v, k]));
// TensorType codes of the model format (not the C API's type codes).
export const TT = { FLOAT32: 0, FLOAT16: 1, INT32: 2, UINT8: 3, INT64: 4, INT8: 9 };
export const PADDING = { SAME: 0, VALID: 1 };
export const ACTIVATION = { NONE: 0, RELU: 1, RELU6: 3 };

function fieldsOf(tableName) {
  const f = TABLES[tableName];
  if (!f) throw new Error(`no description of table ${tableName}`);
  return f;
}

// Reading --------------------------------------------------------------------------------------

function readFields(bb, pos, fields, where) {
  const vtable = pos - bb.readInt32(pos);
  const vtSize = bb.readInt16(vtable);
  const known = new Set();
  for (const f of fields) {
    known.add(f.id);
    if (f.kind === 'union') known.add(f.id + 1);
  }
  for (let id = 0; id < (vtSize - 4) / 2; ++id) {
    if (!known.has(id) && bb.readInt16(vtable + 4 + 2 * id) !== 0) {
      throw new Error(`${where}: field ${id} is not described; refusing to drop it`);
    }
  }
  const out = {};
  for (const f of fields) {
    const off = bb.__offset(pos, 4 + 2 * f.id);
    switch (f.kind) {
      case 'scalar':
        out[f.name] = off ? SCALARS[f.scalar][1](bb, pos + off) : f.def;
        break;
      case 'string':
        out[f.name] = off ? bb.__string(pos + off) : null;
        break;
      case 'vector': {
        if (!off) { out[f.name] = null; break; }
        const start = bb.__vector(pos + off);
        const len = bb.__vector_len(pos + off);
        if (f.scalar === 'uint8') {
          out[f.name] = bb.bytes().slice(start, start + len);
        } else {
          const [size, read] = SCALARS[f.scalar];
          const arr = new Array(len);
          for (let i = 0; i < len; ++i) arr[i] = read(bb, start + i * size);
          out[f.name] = arr;
        }
        break;
      }
      case 'table':
        out[f.name] = off ? readTable(bb, bb.__indirect(pos + off), f.table) : null;
        break;
      case 'tables': {
        if (!off) { out[f.name] = null; break; }
        const start = bb.__vector(pos + off);
        const len = bb.__vector_len(pos + off);
        out[f.name] = Array.from({ length: len }, (_, i) => readTable(bb, bb.__indirect(start + 4 * i), f.table));
        break;
      }
      case 'union': {
        const type = off ? bb.readUint8(pos + off) : 0;
        const valueOff = bb.__offset(pos, 4 + 2 * (f.id + 1));
        if (type === 0) { out[f.name] = null; break; }
        const desc = BUILTIN_OPTIONS[type];
        if (!desc) throw new Error(`${where}: options type ${type} is not described`);
        out[f.name] = { type: desc.name, ...readFields(bb, bb.__indirect(pos + valueOff), desc.fields, desc.name) };
        break;
      }
      default:
        throw new Error(`bad field kind ${f.kind}`);
    }
  }
  return out;
}

function readTable(bb, pos, tableName) {
  return readFields(bb, pos, fieldsOf(tableName), tableName);
}

export function readModel(bytes) {
  const bb = new flatbuffers.ByteBuffer(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  if (!bb.__has_identifier('TFL3')) throw new Error('not a TFLite model (identifier is not TFL3)');
  return readTable(bb, bb.__indirect(0), 'Model');
}

// Writing --------------------------------------------------------------------------------------

function writeScalarVector(b, values, scalar, align) {
  const [size] = SCALARS[scalar];
  if (scalar === 'uint8') {
    const bytes = values;
    b.startVector(1, bytes.length, align || 1);
    b.bb.setPosition((b.space -= bytes.length));
    b.bb.bytes().set(bytes, b.space);
    return b.endVector();
  }
  b.startVector(size, values.length, align || size);
  for (let i = values.length - 1; i >= 0; --i) {
    const v = values[i];
    switch (scalar) {
      case 'bool': case 'int8': b.addInt8(v ? Number(v) : 0); break;
      case 'int16': b.addInt16(v); break;
      case 'int32': case 'uint32': b.addInt32(v); break;
      case 'int64': case 'uint64': b.addInt64(BigInt(v)); break;
      case 'float32': b.addFloat32(v); break;
      default: throw new Error(`vector of ${scalar}`);
    }
  }
  return b.endVector();
}

function writeFields(b, obj, fields) {
  const offsets = {};
  for (const f of fields) {
    const v = obj[f.name];
    if (v === null || v === undefined) continue;
    switch (f.kind) {
      case 'string': offsets[f.name] = b.createString(v); break;
      case 'vector': offsets[f.name] = writeScalarVector(b, v, f.scalar, f.align); break;
      case 'table': offsets[f.name] = writeTable(b, v, f.table); break;
      case 'tables': {
        const offs = v.map((t) => writeTable(b, t, f.table));
        b.startVector(4, offs.length, 4);
        for (let i = offs.length - 1; i >= 0; --i) b.addOffset(offs[i]);
        offsets[f.name] = b.endVector();
        break;
      }
      case 'union': {
        const type = OPTIONS_BY_NAME[v.type];
        if (type === undefined) throw new Error(`options ${v.type} are not described`);
        offsets[f.name] = writeFields(b, v, BUILTIN_OPTIONS[type].fields);
        break;
      }
      default: break;
    }
  }
  let maxId = -1;
  for (const f of fields) maxId = Math.max(maxId, f.kind === 'union' ? f.id + 1 : f.id);
  b.startObject(maxId + 1);
  for (const f of fields) {
    const v = obj[f.name];
    if (f.kind === 'scalar') {
      const value = v === undefined || v === null ? f.def : v;
      const method = SCALARS[f.scalar][2];
      if (f.scalar === 'bool') b.addFieldInt8(f.id, value ? 1 : 0, f.def ? 1 : 0);
      else if (method === 'addFieldInt64') b.addFieldInt64(f.id, BigInt(value), BigInt(f.def));
      else b[method](f.id, value, f.def);
    } else if (f.kind === 'union') {
      if (v) {
        b.addFieldInt8(f.id, OPTIONS_BY_NAME[v.type], 0);
        b.addFieldOffset(f.id + 1, offsets[f.name], 0);
      }
    } else if (offsets[f.name] !== undefined) {
      b.addFieldOffset(f.id, offsets[f.name], 0);
    }
  }
  return b.endObject();
}

function writeTable(b, obj, tableName) {
  return writeFields(b, obj, fieldsOf(tableName));
}

export function writeModel(model) {
  let size = 1024;
  for (const buf of model.buffers || []) size += buf.data ? buf.data.length + 32 : 16;
  const b = new flatbuffers.Builder(size * 2);
  const root = writeTable(b, model, 'Model');
  b.finish(root, 'TFL3');
  return Buffer.from(b.asUint8Array());
}

// Helpers --------------------------------------------------------------------------------------

export function opName(model, op) {
  const code = model.operator_codes[op.opcode_index];
  const builtin = Math.max(code.builtin_code, code.deprecated_builtin_code);
  return builtin === OP.CUSTOM ? `CUSTOM:${code.custom_code}` : (OP_NAME[builtin] || `BUILTIN_${builtin}`);
}

// Operator kinds used by the model, with their versions, in first-use order.
export function operatorSummary(model) {
  const seen = new Map();
  for (const sg of model.subgraphs) {
    for (const op of sg.operators) {
      const name = opName(model, op);
      const version = model.operator_codes[op.opcode_index].version;
      const key = `${name} v${version}`;
      seen.set(key, (seen.get(key) || 0) + 1);
    }
  }
  return Object.fromEntries(seen);
}
