// Runs a TensorFlow.js graph model (model.json + .bin) with @tensorflow/tfjs-converter on the
// CPU backend: the original that a converted model is checked against.
import fs from 'fs';
import path from 'path';
import { loadReferenceRuntime } from './reference_runtime.mjs';
import { createRequire } from 'module';

const require = createRequire(import.meta.url);

export async function loadTfjsGraphModel(jsonPath) {
  const { tf } = await loadReferenceRuntime();
  const converter = require('@tensorflow/tfjs-converter');
  const json = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  const weightSpecs = [];
  const parts = [];
  for (const group of json.weightsManifest) {
    weightSpecs.push(...group.weights);
    for (const p of group.paths) parts.push(fs.readFileSync(path.join(path.dirname(jsonPath), p)));
  }
  const all = Buffer.concat(parts);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  const handler = {
    load: async () => ({
      modelTopology: json.modelTopology,
      weightSpecs,
      weightData,
      format: json.format,
      generatedBy: json.generatedBy,
      convertedBy: json.convertedBy,
      userDefinedMetadata: json.userDefinedMetadata,
    }),
  };
  const model = await converter.loadGraphModel(handler);
  const inputShape = model.inputs[0].shape.map((d) => (d < 0 ? 1 : d));
  // Runs on one input; gives the named outputs as Float32Arrays.
  function run(input, outputNames) {
    const x = tf.tensor(input, inputShape, 'float32');
    const result = model.execute(x, outputNames);
    const list = Array.isArray(result) ? result : [result];
    const out = list.map((t) => Float32Array.from(t.dataSync()));
    x.dispose();
    for (const t of list) t.dispose();
    return out;
  }
  return { model, run, inputShape };
}
