// Writes the reference fixtures under tests/fixtures/models/: for each face model and a few fixed
// inputs (public-domain test photos and synthetic tensors), the outputs of the reference runtime
// (@tensorflow/tfjs-tflite under Node). Also measures the reference runtime's single-thread median
// inference time per model (reference_timings.json beside the fixtures). Run by hand; see README.md.
//
// The photos come from Debian's python3-skimage package (its data folder; set SKIMAGE_DATA_DIR when
// it is not installed at the default place):
//   astronaut.png  Eileen Collins, NASA, public domain
//   coffee.png     Rachel Michetti, CC0
// Crops of the face and the eyes are placed by running the models themselves on the photo, the
// way the face pipeline does (detector key points -> face square -> mesh corners -> eye squares).
import fs from 'fs';
import os from 'os';
import path from 'path';
import { fileURLToPath } from 'url';
import { loadReferenceModel } from './lib/reference_runtime.mjs';
import { rewriteTransposeConvBias, transposeConvBias } from './lib/selfie_reference.mjs';
import { writeFixture } from './lib/fixture_file.mjs';
import { readPngRgb, letterbox, alignedSquare, bytesToSignedFloat, randomBytes, randomFloats, maxAbsDiff, range } from './lib/images.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const MODELS = path.join(ROOT, 'assets/models');
const OUT = path.join(ROOT, 'tests/fixtures/models');
const SKIMAGE = process.env.SKIMAGE_DATA_DIR || '/usr/lib/python3/dist-packages/skimage/data';
const PHOTOS = {
  astronaut: { file: 'astronaut.png', credit: 'astronaut.png from python3-skimage (Eileen Collins, NASA, public domain)' },
  coffee: { file: 'coffee.png', credit: 'coffee.png from python3-skimage (Rachel Michetti, CC0)' },
};
const TIMING_WARMUP = 5;
const TIMING_RUNS = 30;
const TIMING_ROUNDS = 3;

const photo = (name) => readPngRgb(path.join(SKIMAGE, PHOTOS[name].file));

// Anchors of the back-camera detector: 16x16 cells with 2 anchors, then 8x8 cells with 6.
function backCameraAnchors() {
  const anchors = [];
  for (const [grid, perCell] of [[16, 2], [8, 6]]) {
    for (let y = 0; y < grid; ++y) for (let x = 0; x < grid; ++x) for (let k = 0; k < perCell; ++k) anchors.push([(x + 0.5) / grid, (y + 0.5) / grid]);
  }
  return anchors;
}

// The best-scoring detection as six key points in image pixels, from the detector's outputs.
function bestFace(boxes, scores, padding, width, height) {
  let best = 0;
  for (let i = 1; i < scores.length; ++i) if (scores[i] > scores[best]) best = i;
  const [cx, cy] = backCameraAnchors()[best];
  const [top, bottom, left, right] = padding;
  const px = (v) => ((v / 256 + cx - left) / (1 - left - right)) * width;
  const py = (v) => ((v / 256 + cy - top) / (1 - top - bottom)) * height;
  const points = [];
  for (let k = 0; k < 6; ++k) points.push([px(boxes[16 * best + 4 + 2 * k]), py(boxes[16 * best + 5 + 2 * k])]);
  return { score: 1 / (1 + Math.exp(-scores[best])), points };
}

function mirror(img) {
  const out = new Uint8Array(img.data.length);
  for (let y = 0; y < img.height; ++y) for (let x = 0; x < img.width; ++x) for (let c = 0; c < 3; ++c) {
    out[(y * img.width + x) * 3 + c] = img.data[(y * img.width + (img.width - 1 - x)) * 3 + c];
  }
  return { ...img, data: out };
}

const u8Input = (bytes) => ({ encoding: 'u8_signed_unit', blob: bytes, values: bytesToSignedFloat(bytes) });
const floatInput = (values) => ({ encoding: 'float32', blob: values, values });

const loaded = new Map();
async function model(file) {
  if (!loaded.has(file)) {
    let bytes = fs.readFileSync(path.join(MODELS, file));
    let via = null;
    if (file.startsWith('selfie_segmentation')) {
      const rewritten = rewriteTransposeConvBias(bytes);
      bytes = rewritten.bytes;
      via = 'a copy whose Convolution2DTransposeBias is rewritten as TRANSPOSE_CONV + ADD';
    }
    loaded.set(file, { m: await loadReferenceModel(bytes), via });
  }
  return loaded.get(file);
}

const summary = { fixtures: [] };

async function fixture(file, caseName, source, input) {
  const { m, via } = await model(file);
  const shape = m.inputs[0].shape.map((d) => (d < 0 ? 1 : d));
  if (input.values.length !== shape.reduce((a, b) => a * b, 1)) throw new Error(`${file}/${caseName}: input of ${input.values.length}`);
  const outputs = m.run([input.values]);
  const header = {
    model: file,
    case: caseName,
    source,
    reference: `@tensorflow/tfjs-tflite 0.0.1-alpha.10 under Node ${process.version}${via ? `, on ${via}` : ''}`,
    inputs: [{ index: 0, shape, encoding: input.encoding }],
    outputs: outputs.map((o, i) => {
      const [min, max] = range(o);
      return { index: i, name: m.outputs[i].name, shape: m.outputs[i].shape, min, max };
    }),
  };
  const name = `${file.replace(/\.tflite$/, '')}__${caseName}.bin`;
  writeFixture(path.join(OUT, name), header, { inputs: [input.blob], outputs });
  summary.fixtures.push({ file: name, bytes: fs.statSync(path.join(OUT, name)).size, outputs: header.outputs.map((o) => ({ name: o.name, min: o.min, max: o.max })) });
  console.log(`${name}: ${header.outputs.map((o) => `${o.name} [${o.min.toFixed(3)}, ${o.max.toFixed(3)}]`).join(', ')}`);
  return outputs;
}

// The lowest of TIMING_ROUNDS medians: the machine is shared, and a round that other work
// slowed down says nothing about the runtime.
async function timing(file, input) {
  const { m, via } = await model(file);
  for (let i = 0; i < TIMING_WARMUP; ++i) m.run([input]);
  const medians = [];
  let fastest = Infinity;
  for (let round = 0; round < TIMING_ROUNDS; ++round) {
    const times = [];
    for (let i = 0; i < TIMING_RUNS; ++i) {
      const t0 = process.hrtime.bigint();
      m.run([input]);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    medians.push((times[(times.length - 1) >> 1] + times[times.length >> 1]) / 2);
    fastest = Math.min(fastest, times[0]);
  }
  return {
    median_ms: Number(Math.min(...medians).toFixed(3)),
    round_medians_ms: medians.map((x) => Number(x.toFixed(3))),
    min_ms: Number(fastest.toFixed(3)),
    runs: TIMING_RUNS * TIMING_ROUNDS,
    ...(via ? { note: `measured on ${via}` } : {}),
  };
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const astronaut = photo('astronaut');
  const coffee = photo('coffee');

  // Detector.
  const det = 'face_detection_back.tflite';
  const astroBox = letterbox(astronaut, 256, 256);
  const [boxes, scores] = await fixture(det, 'astronaut', `${PHOTOS.astronaut.credit}, letterboxed to 256x256`, u8Input(astroBox.image.data));
  await fixture(det, 'coffee', `${PHOTOS.coffee.credit}, letterboxed to 256x256`, u8Input(letterbox(coffee, 256, 256).image.data));
  await fixture(det, 'random', 'uniform random bytes, seed 11', u8Input(randomBytes(256 * 256 * 3, 11)));

  const face = bestFace(boxes, scores, astroBox.padding, astronaut.width, astronaut.height);
  console.log(`astronaut: face score ${face.score.toFixed(3)}, eyes ${face.points[0].map(Math.round)} ${face.points[1].map(Math.round)}`);
  if (face.score < 0.75) throw new Error('the detector does not find the astronaut\'s face');

  // Face square from the detection, then the mesh.
  const [l, r, , mouth] = face.points;
  const theta = Math.atan2(r[1] - l[1], r[0] - l[0]);
  const e = [(l[0] + r[0]) / 2, (l[1] + r[1]) / 2];
  const d = [mouth[0] - e[0], mouth[1] - e[1]];
  const size = Math.max(3.6 * Math.hypot(...d), 4 * Math.hypot(r[0] - l[0], r[1] - l[1]));
  const centre = [e[0] + 0.1 * d[0], e[1] + 0.1 * d[1]];
  const faceSquare = alignedSquare(astronaut, centre[0], centre[1], size, theta, 192);
  const mesh = 'face_landmark.tflite';
  const [meshOut] = await fixture(mesh, 'astronaut_face', `${PHOTOS.astronaut.credit}: the face square around the detected face, 192x192`, u8Input(faceSquare.data));
  await fixture(mesh, 'random', 'uniform random bytes, seed 12', u8Input(randomBytes(192 * 192 * 3, 12)));

  // Eye squares from mesh corners 33/133 and 362/263 (the second mirrored).
  const toImage = (i) => {
    const x = meshOut[3 * i] / 192 - 0.5;
    const y = meshOut[3 * i + 1] / 192 - 0.5;
    return [centre[0] + x * size * Math.cos(theta) - y * size * Math.sin(theta), centre[1] + x * size * Math.sin(theta) + y * size * Math.cos(theta)];
  };
  const eyeSquare = (a, b) => {
    const p = toImage(a);
    const q = toImage(b);
    return alignedSquare(astronaut, (p[0] + q[0]) / 2, (p[1] + q[1]) / 2, 2.3 * Math.hypot(q[0] - p[0], q[1] - p[1]), Math.atan2(q[1] - p[1], q[0] - p[0]), 64);
  };
  const iris = 'iris_landmark.tflite';
  await fixture(iris, 'astronaut_eye', `${PHOTOS.astronaut.credit}: the first eye square (mesh corners 33 and 133), 64x64`, u8Input(eyeSquare(33, 133).data));
  await fixture(iris, 'astronaut_eye_mirrored', `${PHOTOS.astronaut.credit}: the second eye square (mesh corners 362 and 263), mirrored, 64x64`, u8Input(mirror(eyeSquare(362, 263)).data));
  await fixture(iris, 'random', 'uniform random float32 in [-1, 1], seed 13', floatInput(randomFloats(64 * 64 * 3, 13, -1, 1)));

  // Embedding square from the eyes.
  const eyeDist = Math.hypot(r[0] - l[0], r[1] - l[1]);
  const embSize = 2.5 * eyeDist;
  const embCentre = [e[0] - 0.15 * embSize * Math.sin(theta), e[1] + 0.15 * embSize * Math.cos(theta)];
  const mfn = 'mobilefacenet.tflite';
  const embSquare = alignedSquare(astronaut, embCentre[0], embCentre[1], embSize, theta, 112);
  await fixture(mfn, 'astronaut_face', `${PHOTOS.astronaut.credit}: the embedding square around the eyes, 112x112`, u8Input(embSquare.data));
  await fixture(mfn, 'random', 'uniform random float32 in [-1, 1], seed 14', floatInput(randomFloats(112 * 112 * 3, 14, -1, 1)));

  // Segmentation.
  const seg = 'selfie_segmentation.tflite';
  await fixture(seg, 'astronaut', `${PHOTOS.astronaut.credit}, letterboxed to 256x256`, u8Input(astroBox.image.data));
  // (Random noise gives an all-zero mask, which would test nothing; the second photo is used instead.)
  await fixture(seg, 'coffee', `${PHOTOS.coffee.credit}, letterboxed to 256x256`, u8Input(letterbox(coffee, 256, 256).image.data));
  const land = 'selfie_segmentation_landscape.tflite';
  const coffeeLand = letterbox(coffee, 144, 256);
  await fixture(land, 'coffee', `${PHOTOS.coffee.credit}, letterboxed to 144x256`, u8Input(coffeeLand.image.data));
  const astroLand = letterbox(astronaut, 144, 256);
  await fixture(land, 'astronaut', `${PHOTOS.astronaut.credit}, letterboxed to 144x256`, u8Input(astroLand.image.data));

  // The rewrite of the custom operation, checked against a direct computation of it.
  summary.customOperationCheck = {};
  for (const [file, img] of [[seg, astroBox.image], [land, coffeeLand.image]]) {
    const rewritten = rewriteTransposeConvBias(fs.readFileSync(path.join(MODELS, file)), { probe: true });
    const probe = await loadReferenceModel(rewritten.bytes);
    const [, opInput, opOutput] = probe.run([bytesToSignedFloat(img.data)]);
    const direct = transposeConvBias(opInput, probe.outputs[1].shape, rewritten.kernel.data, rewritten.kernelShape, rewritten.bias, rewritten.params);
    const [lo, hi] = range(direct.data);
    summary.customOperationCheck[file] = { maxAbsDiff: maxAbsDiff(direct.data, opOutput), outputRange: [lo, hi], options: rewritten.params };
    console.log(`${file}: TRANSPOSE_CONV + ADD vs direct transpose convolution + bias: ${maxAbsDiff(direct.data, opOutput).toExponential(3)} over [${lo.toFixed(2)}, ${hi.toFixed(2)}]`);
  }

  // Reference timings, one thread, on the photo inputs.
  const timings = {
    runtime: '@tensorflow/tfjs-tflite 0.0.1-alpha.10 (TFLite compiled to WebAssembly with SIMD, single-threaded build, its XNNPACK delegate on)',
    node: process.version,
    cpu: os.cpus()[0]?.model || 'unknown',
    threads: 1,
    measured: new Date().toISOString().slice(0, 10),
    note: `per model: the lowest of ${TIMING_ROUNDS} medians of ${TIMING_RUNS} inference calls (input copy in, invoke, output copy out) after warm-up; figures vary by up to 2x between processes`,
    models: {},
  };
  timings.models[det] = await timing(det, bytesToSignedFloat(astroBox.image.data));
  timings.models[mesh] = await timing(mesh, bytesToSignedFloat(faceSquare.data));
  timings.models[iris] = await timing(iris, bytesToSignedFloat(eyeSquare(33, 133).data));
  timings.models[mfn] = await timing(mfn, bytesToSignedFloat(embSquare.data));
  timings.models[seg] = await timing(seg, bytesToSignedFloat(astroBox.image.data));
  timings.models[land] = await timing(land, bytesToSignedFloat(coffeeLand.image.data));
  fs.writeFileSync(path.join(OUT, 'reference_timings.json'), `${JSON.stringify(timings, null, 2)}\n`);
  for (const [k, v] of Object.entries(timings.models)) console.log(`${k}: median ${v.median_ms} ms`);

  summary.totalBytes = summary.fixtures.reduce((n, f) => n + f.bytes, 0);
  fs.writeFileSync(path.join(OUT, 'fixtures.json'), `${JSON.stringify(summary, null, 2)}\n`);
  console.log(`fixtures: ${summary.fixtures.length} files, ${summary.totalBytes} bytes`);
  process.exit(0);
}

main().catch((err) => { console.error(err); process.exit(1); });
