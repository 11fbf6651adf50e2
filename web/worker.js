// SPDX-License-Identifier: MIT
// The page's worker: the codec (rastweb.cpp, built into RastwebModule)
// over the files the page hands it, so that a large file is read and
// decoded away from the page. A classic worker, started from a Blob URL
// of this script with the codec and png.js in front of it: module workers
// and worker scripts from file:// are refused by some browsers, a Blob is not.
//
// Messages in:  {op: 'open', id, file}         a File or Blob
//               {op: 'download', id, format}   'pnm' or 'png'
//               {op: 'close', id}
// Messages out: {op: 'opened', id, record, width, height, rgba, refusal, ms}
//               {op: 'file', id, format, blob, refusal}
'use strict';

const RASTWEB_PNM = 0;
const RASTWEB_RGBA = 1;
const RASTWEB_PNG_ROWS = 2;

const rastwebCodec = RastwebModule();
const rastwebFiles = new Map();  // id -> Uint8Array of the file's bytes
let rastwebQueue = Promise.resolve();

// bytes into the codec's memory for the length of fn(pointer).
function rastwebWithBytes(M, bytes, fn) {
  const at = M._malloc(Math.max(1, bytes.length));
  if (!at) return fn(0);
  M.HEAPU8.set(bytes, at);
  try {
    return fn(at);
  } finally {
    M._free(at);
  }
}

function rastwebInfo(M, bytes, name) {
  const nameBytes = M.lengthBytesUTF8(name) + 1;
  const namePtr = M._malloc(nameBytes);
  M.stringToUTF8(name, namePtr, nameBytes);
  try {
    return rastwebWithBytes(M, bytes, (at) => {
      if (!at) return null;
      const text = M._rastweb_info(at, bytes.length, namePtr);
      if (!text) return null;
      const record = M.UTF8ToString(text);
      M._free(text);
      return record;
    });
  } finally {
    M._free(namePtr);
  }
}

// The codec's conversion: {bytes (a copy), width, height, png fields} or
// {refusal}.
function rastwebConvert(M, data, what) {
  const out = M._malloc(M._rastweb_output_bytes());
  try {
    return rastwebWithBytes(M, data, (at) => {
      if (!at) return { refusal: 'out of memory' };
      const status = M._rastweb_convert(at, data.length, what, out);
      const i32 = (offset) => M.HEAP32[(out + offset) >> 2];
      const message = M.UTF8ToString(out + 796);
      if (status !== 0) return { refusal: message };
      const bytesAt = i32(0) >>> 0;
      const size = i32(4) >>> 0;
      const result = {
        bytes: M.HEAPU8.slice(bytesAt, bytesAt + size),
        width: i32(8), height: i32(12),
        pngBits: i32(16), pngColour: i32(20),
        palette: M.HEAPU8.slice(out + 28, out + 28 + 3 * i32(24)),
      };
      M._free(bytesAt);
      return result;
    });
  } finally {
    M._free(out);
  }
}

async function rastwebHandle(message) {
  const M = await rastwebCodec;
  if (message.op === 'open') {
    const started = performance.now();
    const bytes = new Uint8Array(await message.file.arrayBuffer());
    rastwebFiles.set(message.id, bytes);
    const record = rastwebInfo(M, bytes, message.file.name || '');
    const image = rastwebConvert(M, bytes, RASTWEB_RGBA);
    const reply = { op: 'opened', id: message.id, record, refusal: image.refusal || null };
    const transfer = [];
    if (!image.refusal) {
      reply.width = image.width;
      reply.height = image.height;
      reply.rgba = image.bytes.buffer;
      transfer.push(reply.rgba);
    }
    reply.ms = performance.now() - started;
    postMessage(reply, transfer);
  } else if (message.op === 'download') {
    const bytes = rastwebFiles.get(message.id);
    const reply = { op: 'file', id: message.id, format: message.format };
    const result = rastwebConvert(M, bytes, message.format === 'png' ? RASTWEB_PNG_ROWS : RASTWEB_PNM);
    if (result.refusal) {
      reply.refusal = result.refusal;
    } else if (message.format === 'png') {
      reply.blob = await rastwebPng(result.width, result.height, result.pngBits, result.pngColour,
                                    result.palette, result.bytes);
    } else {
      reply.blob = new Blob([result.bytes], { type: 'image/x-portable-anymap' });
    }
    postMessage(reply);
  } else if (message.op === 'close') {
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
