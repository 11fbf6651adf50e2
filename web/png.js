// SPDX-License-Identifier: MIT
// A PNG around rows the codec has filtered (each behind its filter byte):
// the signature, IHDR, PLTE for a palette, one IDAT of the rows deflated
// into a zlib stream by the browser's own CompressionStream, and IEND,
// each chunk with its CRC-32.
'use strict';

const rastwebCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function rastwebCrc32(parts) {
  let c = 0xffffffff;
  for (const bytes of parts)
    for (let i = 0; i < bytes.length; i++) c = rastwebCrcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A chunk: length, type, data, CRC of type and data, as Blob parts.
function rastwebChunk(type, data) {
  const head = new Uint8Array(8);
  const view = new DataView(head.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) head[4 + i] = type.charCodeAt(i);
  const tail = new Uint8Array(4);
  new DataView(tail.buffer).setUint32(0, rastwebCrc32([head.subarray(4), data]));
  return [head, data, tail];
}

// rows: height rows of a filter byte and the row's bytes. colour: 0 grey,
// 2 RGB, 3 palette (palette: entries * 3 bytes). Resolves to a Blob.
async function rastwebPng(width, height, bits, colour, palette, rows) {
  const deflated = new Uint8Array(await new Response(
    new Blob([rows]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
  const ihdr = new Uint8Array(13);
  const view = new DataView(ihdr.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  ihdr[8] = bits;
  ihdr[9] = colour;  // compression, filter method and interlace stay 0
  const parts = [new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])];
  parts.push(...rastwebChunk('IHDR', ihdr));
  if (colour === 3) parts.push(...rastwebChunk('PLTE', palette));
  parts.push(...rastwebChunk('IDAT', deflated));
  parts.push(...rastwebChunk('IEND', new Uint8Array(0)));
  return new Blob(parts, { type: 'image/png' });
}
