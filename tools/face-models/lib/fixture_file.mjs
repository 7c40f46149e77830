// The fixture file format read by the model tests (tests/litert/):
//
//   "TLFX"  4 bytes magic
//   u32     header length in bytes (little-endian)
//   header  UTF-8 JSON
//   padding zero bytes up to a multiple of 4
//   blobs   at the offsets the header gives, relative to the start of the blob area
//
// Header: {"model": file name, "case": name, "source": text,
//          "inputs":  [{"index", "shape", "encoding", "offset", "bytes"}],
//          "outputs": [{"index", "name", "shape", "offset", "bytes", "min", "max"}]}
// Encodings: "float32" (little-endian floats); "u8_signed_unit" (one byte per element, the value
// being the float32 of byte * 0.00784313725490196 - 1, computed in double precision).
// Outputs are always float32.
import fs from 'fs';

export function writeFixture(file, header, blobs) {
  let offset = 0;
  const parts = [];
  const place = (entry, blob) => {
    const bytes = Buffer.from(blob.buffer, blob.byteOffset, blob.byteLength);
    entry.offset = offset;
    entry.bytes = bytes.length;
    parts.push(bytes);
    const pad = (4 - (bytes.length % 4)) % 4;
    if (pad) parts.push(Buffer.alloc(pad));
    offset += bytes.length + pad;
  };
  header.inputs.forEach((e, i) => place(e, blobs.inputs[i]));
  header.outputs.forEach((e, i) => place(e, blobs.outputs[i]));
  const json = Buffer.from(JSON.stringify(header), 'utf8');
  const lead = Buffer.alloc(8);
  lead.write('TLFX', 0, 'ascii');
  lead.writeUInt32LE(json.length, 4);
  const pad = Buffer.alloc((4 - ((8 + json.length) % 4)) % 4);
  fs.writeFileSync(file, Buffer.concat([lead, json, pad, ...parts]));
}

export function readFixture(file) {
  const all = fs.readFileSync(file);
  if (all.toString('ascii', 0, 4) !== 'TLFX') throw new Error(`${file} is no fixture`);
  const len = all.readUInt32LE(4);
  const header = JSON.parse(all.toString('utf8', 8, 8 + len));
  const base = 8 + len + ((4 - ((8 + len) % 4)) % 4);
  const blob = (e) => all.subarray(base + e.offset, base + e.offset + e.bytes);
  return { header, blob };
}
