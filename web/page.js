// SPDX-License-Identifier: MIT
// The page: files chosen or dropped go to the worker, which reads them with
// the codec; each comes back as a card with its picture, its record as
// rastinfo writes it, and downloads of what rastconv would write. Every
// text from a file (its name, the record) is shown as text, never as markup.
'use strict';

(() => {
  const worker = new Worker(URL.createObjectURL(
    new Blob([RASTWEB_WORKER_SOURCE], { type: 'text/javascript' })));
  const cards = new Map();  // id -> {element, name, record}
  let nextId = 1;

  function show(element, text) {
    element.textContent = text;
    element.hidden = false;
  }

  // A value of the record as one line.
  function shown(value) {
    if (value === null || value === undefined) return null;
    if (Array.isArray(value)) return value.length ? value.map((v) => typeof v === 'object' ? JSON.stringify(v) : String(v)).join(', ') : null;
    if (typeof value === 'object') return Object.entries(value).map(([k, v]) => `${k} ${v}`).join(', ');
    return String(value);
  }

  // Every field the record holds that applies, in its order: whatever
  // rastinfo --json writes is shown, findings on lines of their own.
  function fillRecord(card, text) {
    const list = card.querySelector('.record');
    const findings = card.querySelector('.findings');
    card.querySelector('.json').textContent = text;
    let record;
    try {
      record = JSON.parse(text);
    } catch (error) {
      return null;
    }
    for (const [key, value] of Object.entries(record)) {
      if (key === 'file') continue;
      if (Array.isArray(value) && value.some((v) => typeof v === 'object' && v !== null)) {
        for (const item of value) {
          const li = document.createElement('li');
          li.textContent = typeof item === 'object' ? Object.entries(item).map(([k, v]) => `${k}: ${v}`).join(', ') : String(item);
          li.className = key;
          findings.append(li);
        }
        continue;
      }
      const line = shown(value);
      if (line === null) continue;
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = line;
      dd.dataset.key = key;
      list.append(dt, dd);
    }
    return record;
  }

  function zoomTo(card, zoom) {
    const canvas = card.querySelector('canvas');
    canvas.style.width = `${canvas.width * zoom}px`;
    canvas.style.height = `${canvas.height * zoom}px`;
    card.querySelector('.zoom').value = String(zoom);
  }

  function opened(message) {
    const entry = cards.get(message.id);
    if (!entry) return;
    const card = entry.element;
    const status = card.querySelector('.status');
    entry.record = message.record ? fillRecord(card, message.record) : null;
    if (message.refusal !== null) {
      status.textContent = 'refused';
      show(card.querySelector('.refusal'), `rastconv: ${message.refusal}`);
      card.dataset.state = 'refused';
      return;
    }
    const canvas = card.querySelector('canvas');
    canvas.width = message.width;
    canvas.height = message.height;
    if (message.bitmap) {
      canvas.getContext('2d').drawImage(message.bitmap, 0, 0);
      message.bitmap.close();
    }
    // Small icons are shown larger, pixels kept square and sharp.
    const side = Math.max(message.width, message.height, 1);
    zoomTo(card, side <= 32 ? 8 : side <= 64 ? 4 : side <= 160 ? 2 : 1);
    card.querySelector('.view').hidden = false;
    card.querySelector('.downloads').hidden = false;
    const drawn = performance.now();
    card.dataset.ms = String(Math.round(drawn - entry.started));
    card.dataset.workerMs = String(Math.round(message.ms));
    status.textContent = `${message.width} × ${message.height}, read and drawn in ${card.dataset.ms} ms`;
    card.dataset.state = 'shown';
  }

  function downloaded(message) {
    const entry = cards.get(message.id);
    if (!entry) return;
    const card = entry.element;
    if (message.refusal) {
      show(card.querySelector('.refusal'), `rastconv: ${message.refusal}`);
      return;
    }
    const kind = entry.record && entry.record.output ? entry.record.output.toLowerCase() : 'pnm';
    const base = entry.name.replace(/\.(ras|rast|sun|im\d*|rs)$/i, '') || 'image';
    const url = URL.createObjectURL(message.blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = `${base}.${message.format === 'png' ? 'png' : kind}`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  worker.onmessage = (event) => {
    const message = event.data;
    if (message.op === 'opened') opened(message);
    else if (message.op === 'file') downloaded(message);
    else if (message.op === 'failed') {
      const entry = cards.get(message.id);
      if (entry) {
        show(entry.element.querySelector('.refusal'), `rastconv: ${message.refusal}`);
        entry.element.dataset.state = 'refused';
      }
    }
  };

  function open(file) {
    const id = nextId++;
    const card = document.getElementById('card').content.firstElementChild.cloneNode(true);
    card.querySelector('.name').textContent = file.name;
    card.dataset.id = String(id);
    card.dataset.state = 'reading';
    card.querySelector('.zoom').addEventListener('change', (e) => zoomTo(card, Number(e.target.value)));
    for (const button of card.querySelectorAll('.get'))
      button.addEventListener('click', () =>
        worker.postMessage({ op: 'download', id, format: button.dataset.format }));
    card.querySelector('.remove').addEventListener('click', () => {
      worker.postMessage({ op: 'close', id });
      cards.delete(id);
      card.remove();
    });
    document.getElementById('cards').append(card);
    cards.set(id, { element: card, name: file.name, record: null, started: performance.now() });
    worker.postMessage({ op: 'open', id, file });
  }

  const input = document.getElementById('files');
  input.addEventListener('change', () => {
    for (const file of input.files) open(file);
    input.value = '';
  });
  const drop = document.getElementById('drop');
  for (const type of ['dragenter', 'dragover'])
    document.addEventListener(type, (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    for (const file of e.dataTransfer.files) open(file);
  });
})();
