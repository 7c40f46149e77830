// Small image helpers for making model inputs: PNG decoding, letterboxing and rotated square
// crops (bilinear sampling, black outside), and a seeded random generator. The exact pixel
// arithmetic does not need to match the application's image code: the inputs made here are
// committed with the fixtures and read back as they are.
import fs from 'fs';
import { PNG } from 'pngjs';

// An RGB image: {width, height, data: Uint8Array of width*height*3}.
export function readPngRgb(file) {
  const png = PNG.sync.read(fs.readFileSync(file));
  const data = new Uint8Array(png.width * png.height * 3);
  for (let i = 0; i < png.width * png.height; ++i) {
    data[3 * i] = png.data[4 * i];
    data[3 * i + 1] = png.data[4 * i + 1];
    data[3 * i + 2] = png.data[4 * i + 2];
  }
  return { width: png.width, height: png.height, data };
}

function sample(img, x, y, c) {
  // Bilinear sample at pixel-centre coordinates; black outside the image.
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const fx = x - x0;
  const fy = y - y0;
  const at = (xx, yy) => (xx < 0 || yy < 0 || xx >= img.width || yy >= img.height ? 0 : img.data[(yy * img.width + xx) * 3 + c]);
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

export function resize(img, width, height) {
  const out = new Uint8Array(width * height * 3);
  const sx = img.width / width;
  const sy = img.height / height;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const srcX = Math.min(Math.max((x + 0.5) * sx - 0.5, 0), img.width - 1);
      const srcY = Math.min(Math.max((y + 0.5) * sy - 0.5, 0), img.height - 1);
      for (let c = 0; c < 3; ++c) out[(y * width + x) * 3 + c] = Math.round(sample(img, srcX, srcY, c));
    }
  }
  return { width, height, data: out };
}

// Letterboxes into target height x width: scaled to fit, black bars, odd remainders right/bottom.
export function letterbox(img, targetHeight, targetWidth) {
  const scale = Math.min(targetWidth / img.width, targetHeight / img.height);
  const w = Math.round(img.width * scale);
  const h = Math.round(img.height * scale);
  const left = Math.floor((targetWidth - w) / 2);
  const top = Math.floor((targetHeight - h) / 2);
  const scaled = resize(img, w, h);
  const out = new Uint8Array(targetWidth * targetHeight * 3);
  for (let y = 0; y < h; ++y) out.set(scaled.data.subarray(y * w * 3, (y + 1) * w * 3), ((y + top) * targetWidth + left) * 3);
  return {
    image: { width: targetWidth, height: targetHeight, data: out },
    padding: [top / targetHeight, (targetHeight - h - top) / targetHeight, left / targetWidth, (targetWidth - w - left) / targetWidth],
  };
}

// The square of side `size` centred on (cx, cy) and turned by `angle` (radians), resampled to
// outSize x outSize. The line at `angle` in the image comes out level.
export function alignedSquare(img, cx, cy, size, angle, outSize) {
  const out = new Uint8Array(outSize * outSize * 3);
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  const step = size / outSize;
  for (let v = 0; v < outSize; ++v) {
    for (let u = 0; u < outSize; ++u) {
      const a = (u + 0.5 - outSize / 2) * step;
      const b = (v + 0.5 - outSize / 2) * step;
      const x = cx + a * cos - b * sin - 0.5;
      const y = cy + a * sin + b * cos - 0.5;
      for (let c = 0; c < 3; ++c) out[(v * outSize + u) * 3 + c] = Math.round(sample(img, x, y, c));
    }
  }
  return { width: outSize, height: outSize, data: out };
}

// The models' input scale: byte * 2 / 255 - 1, as float32.
export const BYTE_TO_SIGNED = 0.00784313725490196;
export function bytesToSignedFloat(bytes) {
  const out = new Float32Array(bytes.length);
  for (let i = 0; i < bytes.length; ++i) out[i] = Math.fround(bytes[i] * BYTE_TO_SIGNED - 1);
  return out;
}

export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function randomBytes(count, seed) {
  const rand = mulberry32(seed);
  const out = new Uint8Array(count);
  for (let i = 0; i < count; ++i) out[i] = Math.floor(rand() * 256);
  return out;
}

export function randomFloats(count, seed, lo, hi) {
  const rand = mulberry32(seed);
  const out = new Float32Array(count);
  for (let i = 0; i < count; ++i) out[i] = Math.fround(lo + (hi - lo) * rand());
  return out;
}

export function maxAbsDiff(a, b) {
  if (a.length !== b.length) throw new Error(`length ${a.length} vs ${b.length}`);
  let m = 0;
  for (let i = 0; i < a.length; ++i) {
    const d = Math.abs(a[i] - b[i]);
    if (!(d <= m)) m = Number.isNaN(d) ? Infinity : d;
  }
  return m;
}

export function range(a) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of a) { if (v < lo) lo = v; if (v > hi) hi = v; }
  return [lo, hi];
}
