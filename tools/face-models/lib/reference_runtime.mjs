// The reference runtime of the model format: @tensorflow/tfjs-tflite (the format's own interpreter
// compiled to WebAssembly) run under plain Node. The package is written for browsers, so a few
// browser globals are provided first:
//   - `self` and `location`, so that the loader takes the web-worker path;
//   - `importScripts`, which runs the package's own loader script from disk;
//   - `fetch`, which serves the package's own .wasm files from disk (and nothing else);
//   - no `MessageChannel`, so that the single-threaded SIMD build is chosen.
// Output tensors alias WebAssembly memory: they are copied before the next inference.
import fs from 'fs';
import path from 'path';
import vm from 'vm';
import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const WASM_DIR = path.join(path.dirname(require.resolve('@tensorflow/tfjs-tflite/package.json')), 'wasm');

function localFile(url) {
  const name = String(url).split(/[/\\]/).pop().split('?')[0];
  const file = path.join(WASM_DIR, name);
  if (!fs.existsSync(file)) throw new Error(`reference runtime asked for ${url}, which the package does not ship`);
  return file;
}

let loaded = null;

export async function loadReferenceRuntime() {
  if (loaded) return loaded;
  globalThis.self = globalThis;
  globalThis.location = { origin: 'http://tfjs-tflite.local', href: 'http://tfjs-tflite.local/wasm/', protocol: 'http:' };
  globalThis.importScripts = (...urls) => {
    for (const url of urls) vm.runInThisContext(fs.readFileSync(localFile(url), 'utf8'), { filename: localFile(url) });
  };
  globalThis.fetch = async (url) => new Response(fs.readFileSync(localFile(url)), {
    status: 200, headers: { 'Content-Type': 'application/wasm' },
  });
  delete globalThis.MessageChannel;
  const tf = require('@tensorflow/tfjs-core');
  require('@tensorflow/tfjs-backend-cpu');
  await tf.setBackend('cpu');
  const tflite = require('@tensorflow/tfjs-tflite');
  loaded = { tf, tflite };
  return loaded;
}

// A loaded model: run(inputs) takes one Float32Array per input (in input order) and gives one
// Float32Array per output (in output order), copied out of the runtime's memory.
export async function loadReferenceModel(bytes, { numThreads = 1 } = {}) {
  const { tf, tflite } = await loadReferenceRuntime();
  const u8 = new Uint8Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  const model = await tflite.loadTFLiteModel(u8.buffer, { numThreads });
  const inputs = model.inputs.map((t) => ({ name: t.name, shape: t.shape, dtype: t.dtype }));
  const outputs = model.outputs.map((t) => ({ name: t.name, shape: t.shape, dtype: t.dtype }));
  function run(data) {
    const ts = data.map((d, i) => tf.tensor(d, inputs[i].shape.map((x) => (x < 0 ? 1 : x)), 'float32'));
    const result = model.predict(ts.length === 1 ? ts[0] : ts);
    const list = result instanceof tf.Tensor ? [result] : Array.isArray(result) ? result : outputs.map((o) => result[o.name]);
    const copies = list.map((t) => Float32Array.from(t.dataSync()));
    for (const t of ts) t.dispose();
    for (const t of list) t.dispose();
    return copies;
  }
  return { model, inputs, outputs, run, tf };
}
