// SPDX-License-Identifier: MIT
// The page's worker: the codec (rastweb.cpp, built into RastwebModule)
// over the files the page hands it, so that a large file is read and
// decoded away from the page. A classic worker, started from a Blob URL
// of this script with the codec and png.js in front of it: module workers
// and worker scripts from file:// are refused by some browsers, a Blob is not.
//
// Messages in:  {op: 'open', id, file}         a File or Blob
//               {op: 'download', id, format}   'pnm' or 'png'
//               {op: 'close', id}              the file is no longer wanted
// Messages out: {op: 'opened', id, record, width, height, bitmap, refusal, ms}
//               {op: 'file', id, format, blob, refusal}
'use strict';

const RASTWEB_PNM = 0;
const RASTWEB_RGBA = 1;
const RASTWEB_PNG_ROWS = 2;

// rastconv's encoders announce what they write on standard error, as the
// program does ("rastconv: writing PPM file"): information, not an error.
const rastwebCodec = RastwebModule({ printErr: (line) => console.info(line) });
// Addresses from the codec are unsigned: its memory may pass 2 GiB.
const rastwebFiles = new Map();  // id -> {at, size}: the file's bytes in the codec's memory
let rastwebQueue = Promise.resolve();

function rastwebInfo(M, file, name) {
  const nameBytes = M.lengthBytesUTF8(name) + 1;
  const namePtr = M._malloc(nameBytes) >>> 0;
  if (!namePtr) return null;
  M.stringToUTF8(name, namePtr, nameBytes);
  const text = M._rastweb_info(file.at, file.size, namePtr) >>> 0;
  M._free(namePtr);
  if (!text) return null;
  const record = M.UTF8ToString(text);
  M._free(text);
  return record;
}

// The codec's conversion of the file: {at, size} of the result in the
// codec's memory (the caller frees it), its sizes and PNG fields, or
// {refusal}.
function rastwebConvert(M, file, what) {
  const out = M._malloc(M._rastweb_output_bytes()) >>> 0;
  if (!out) return { refusal: 'out of memory' };
  try {
    const status = M._rastweb_convert(file.at, file.size, what, out);
    const i32 = (offset) => M.HEAP32[(out + offset) >>> 2];
    if (status !== 0) return { refusal: M.UTF8ToString(out + 796) };
    return {
      at: i32(0) >>> 0, size: i32(4) >>> 0,
      width: i32(8), height: i32(12),
      pngBits: i32(16), pngColour: i32(20),
      palette: M.HEAPU8.slice(out + 28, out + 28 + 3 * i32(24)),
    };
  } finally {
    M._free(out);
  }
}

async function rastwebHandle(message) {
  const M = await rastwebCodec;
  if (message.op === 'open') {
    const started = performance.now();
    const reply = { op: 'opened', id: message.id, record: null, refusal: null };
    const transfer = [];
    // The codec's memory holds at most 4 GiB, the file and its picture.
    const contents = message.file.size < 2 ** 32
      ? new Uint8Array(await message.file.arrayBuffer()) : null;
    const file = { at: contents ? M._malloc(Math.max(1, contents.length)) >>> 0 : 0,
                   size: contents ? contents.length : 0 };
    if (!file.at) {
      reply.refusal = `out of memory: the file takes ${message.file.size} bytes`;
    } else {
      M.HEAPU8.set(contents, file.at);
      rastwebFiles.set(message.id, file);
      reply.record = rastwebInfo(M, file, message.file.name || '');
      const image = rastwebConvert(M, file, RASTWEB_RGBA);
      if (image.refusal) {
        // Nothing to download: the bytes are not kept.
        reply.refusal = image.refusal;
        M._free(file.at);
        rastwebFiles.delete(message.id);
      } else {
        reply.width = image.width;
        reply.height = image.height;
        if (image.width > 0 && image.height > 0) {
          // The bitmap is made here, away from the page, straight from the
          // codec's memory.
          const pixels = new Uint8ClampedArray(M.HEAPU8.buffer, image.at, image.size);
          reply.bitmap = await createImageBitmap(new ImageData(pixels, image.width, image.height), {
            premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
          transfer.push(reply.bitmap);
        }
        M._free(image.at);
      }
    }
    reply.ms = performance.now() - started;
    postMessage(reply, transfer);
  } else if (message.op === 'download') {
    const reply = { op: 'file', id: message.id, format: message.format };
    const file = rastwebFiles.get(message.id);
    if (!file) return;
    const result = rastwebConvert(M, file,
                                  message.format === 'png' ? RASTWEB_PNG_ROWS : RASTWEB_PNM);
    if (result.refusal) {
      reply.refusal = result.refusal;
    } else {
      const bytes = M.HEAPU8.slice(result.at, result.at + result.size);
      M._free(result.at);
      reply.blob = message.format === 'png'
        ? await rastwebPng(result.width, result.height, result.pngBits, result.pngColour,
                           result.palette, bytes)
        : new Blob([bytes], { type: 'image/x-portable-anymap' });
    }
    postMessage(reply);
  } else if (message.op === 'close') {
    const file = rastwebFiles.get(message.id);
    if (file) M._free(file.at);
    rastwebFiles.delete(message.id);
  }
}

onmessage = (event) => {
  // One at a time, in order: each call has the codec's memory to itself.
  rastwebQueue = rastwebQueue.then(() => rastwebHandle(event.data)).catch((error) => {
    postMessage({ op: 'failed', id: event.data.id, format: event.data.format,
                  refusal: String(error && error.message || error) });
  });
};
