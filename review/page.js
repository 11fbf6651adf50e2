// SPDX-License-Identifier: MIT
// The review page: the groups of data.js, a group and a page at a time;
// the inputs of a page come from records/K.js when it is shown, so the
// page opens as fast whatever the number of inputs. Every name
// and value from the archive goes into the page as text (textContent),
// never as markup: a file may be named anything.
(function () {
  "use strict";
  var D = window.REVIEW_DATA;
  var PAGE = 50;
  var chunks = {};                // K: its inputs, [name, outcome, flagged, has thumbnail, record]
  var waiting = {};               // K: functions to call when records/K.js arrives
  var group = 0, page = 0, generation = 0;
  var storeKey = "rastconv-review:" + D.id;
  var marks = {};                 // an input's position in the page: "a" (accept) or "r" (reject)

  try { marks = JSON.parse(localStorage.getItem(storeKey) || "{}") || {}; } catch (e) { marks = {}; }
  function save() {
    try { localStorage.setItem(storeKey, JSON.stringify(marks)); } catch (e) { /* marks last this visit only */ }
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  // records/K.js calls this with its inputs.
  window.REVIEW_RECORDS = function (k, entries) {
    chunks[k] = entries;
    var fns = waiting[k] || [];
    delete waiting[k];
    fns.forEach(function (f) { f(); });
  };
  function withChunk(k, f) {
    if (chunks[k]) { f(); return; }
    if (waiting[k]) { waiting[k].push(f); return; }
    waiting[k] = [f];
    var s = document.createElement("script");
    s.src = "records/" + k + ".js";
    s.onerror = function () { chunks[k] = []; var fns = waiting[k] || []; delete waiting[k]; fns.forEach(function (g) { g(); }); };
    document.body.appendChild(s);
  }
  // Calls f once the chunks holding inputs first .. last - 1 are in.
  function withInputs(first, last, f) {
    var left = 0, k;
    var from = Math.floor(first / D.chunk), to = Math.floor(Math.max(first, last - 1) / D.chunk);
    for (k = from; k <= to; ++k) if (!chunks[k]) ++left;
    if (!left) { f(); return; }
    for (k = from; k <= to; ++k) if (!chunks[k]) withChunk(k, function () { if (--left === 0) f(); });
  }
  function entry(i) {
    var c = chunks[Math.floor(i / D.chunk)];
    var e = c && c[i % D.chunk];
    return Array.isArray(e) ? e : [String(i) + " (its input is missing from the review)", "", 0, 0, null];
  }
  function record(i) {
    var text = entry(i)[4];
    if (typeof text !== "string") return null;
    try { return JSON.parse(text); } catch (e) { return { unreadable_record: text }; }
  }

  function counts() {
    var a = 0, r = 0;
    for (var k in marks) { if (marks[k] === "a") ++a; else if (marks[k] === "r") ++r; }
    document.getElementById("summary").textContent =
      "accepted " + a + ", rejected " + r + ", unmarked " + (D.shown - a - r) + " of " + D.shown;
  }

  // The facts a reviewer looks at first, from whatever fields the record has.
  function facts(rec) {
    var info = rec.info || {};
    var lines = [];
    var h = info.header;
    if (h) lines.push("header  " + h.width + " x " + h.height + ", depth " + h.depth + ", type " + h.type +
                      (h.type_name ? " (" + h.type_name + ")" : "") + ", maptype " + h.maptype +
                      (h.maptype_name ? " (" + h.maptype_name + ")" : "") + ", maplength " + h.maplength);
    if (info.verdict) lines.push("verdict " + info.verdict);
    var found = info.findings || info.quirks;
    if (found && found.length) lines.push("found   " + found.map(function (q) {
      return typeof q === "string" ? q : JSON.stringify(q);
    }).join(", "));
    if (rec.message) lines.push("message " + rec.message);
    for (var k in rec) {
      if (/sha256$/.test(k) && rec[k]) lines.push(k + " " + rec[k]);
    }
    if ("lossless" in rec) lines.push("lossless " + rec.lossless);
    return lines.join("\n");
  }

  // Every field of the record, nested objects flattened into dotted keys.
  function table(rec) {
    var t = el("table");
    (function add(prefix, v) {
      if (v && typeof v === "object" && !Array.isArray(v)) {
        for (var k in v) add(prefix ? prefix + "." + k : k, v[k]);
        return;
      }
      var tr = el("tr");
      tr.appendChild(el("td", "", prefix));
      tr.appendChild(el("td", "", v === null ? "null" : typeof v === "object" ? JSON.stringify(v) : v));
      t.appendChild(tr);
    })("", rec);
    return t;
  }

  function card(i) {
    var it = entry(i);
    var c = el("div", "card");
    c.dataset.index = i;
    if (marks[i] === "a") c.classList.add("accept");
    if (marks[i] === "r") c.classList.add("reject");
    var th = el("div", "thumb");
    if (it[3]) {
      var img = el("img");
      img.alt = "thumbnail";
      img.addEventListener("load", function () {
        // A tiny icon is shown larger, its pixels kept square and sharp.
        var big = Math.max(img.naturalWidth, img.naturalHeight);
        if (big > 0 && big < 64) img.style.width = (img.naturalWidth * Math.floor(128 / big)) + "px";
      });
      img.src = "thumbs/" + i + ".png";
      th.appendChild(img);
    } else {
      th.appendChild(el("span", "none", "no image"));
    }
    c.appendChild(th);
    var b = el("div", "body");
    b.appendChild(el("div", "name", it[0]));
    var tags = el("div", "tags");
    tags.appendChild(el("span", "", it[1]));
    tags.appendChild(el("span", it[2] ? "flag" : "", it[2] ? "flagged" : "sample"));
    b.appendChild(tags);
    var rec = record(i);
    b.appendChild(el("div", "facts", rec ? facts(rec) : "(no record)"));
    var marksDiv = el("div", "marks");
    [["a", "Accept"], ["r", "Reject"]].forEach(function (m) {
      var btn = el("button", marks[i] === m[0] ? "on" : "", m[1]);
      btn.type = "button";
      btn.dataset.mark = m[0];
      marksDiv.appendChild(btn);
    });
    b.appendChild(marksDiv);
    var det = el("details");
    det.appendChild(el("summary", "", "record"));
    if (rec) det.appendChild(table(rec));
    b.appendChild(det);
    c.appendChild(b);
    return c;
  }

  function pager(box, pages) {
    box.textContent = "";
    if (pages <= 1) return;
    var prev = el("button", "prev", "previous");
    prev.type = "button";
    prev.disabled = page === 0;
    prev.addEventListener("click", function () { show(group, page - 1); });
    var next = el("button", "next", "next");
    next.type = "button";
    next.disabled = page >= pages - 1;
    next.addEventListener("click", function () { show(group, page + 1); });
    box.appendChild(prev);
    box.appendChild(el("span", "", " page " + (page + 1) + " of " + pages + " "));
    box.appendChild(next);
  }

  function show(g, p) {
    group = g;
    page = p;
    var buttons = document.querySelectorAll("#groups button");
    for (var k = 0; k < buttons.length; ++k) buttons[k].classList.toggle("current", k === g);
    var box = document.getElementById("cards");
    box.textContent = "";
    box.dataset.ready = "";
    var G = D.groups[g];
    if (!G) { box.appendChild(el("p", "", "Nothing to review.")); box.dataset.ready = "1"; return; }
    var pages = Math.ceil(G[2] / PAGE);
    pager(document.getElementById("pager-top"), pages);
    pager(document.getElementById("pager-bottom"), pages);
    var first = G[1] + p * PAGE, last = Math.min(G[1] + G[2], first + PAGE);
    var shownNow = ++generation;
    withInputs(first, last, function () {
      if (shownNow !== generation) return;  // another page was asked for meanwhile
      for (var i = first; i < last; ++i) box.appendChild(card(i));
      box.dataset.ready = "1";
    });
    window.scrollTo(0, 0);
  }

  document.getElementById("cards").addEventListener("click", function (ev) {
    var btn = ev.target.closest ? ev.target.closest("button[data-mark]") : null;
    if (!btn) return;
    var c = btn.closest(".card");
    var i = +c.dataset.index;
    var m = btn.dataset.mark;
    if (marks[i] === m) delete marks[i]; else marks[i] = m;
    c.classList.toggle("accept", marks[i] === "a");
    c.classList.toggle("reject", marks[i] === "r");
    var all = c.querySelectorAll("button[data-mark]");
    for (var k = 0; k < all.length; ++k) all[k].classList.toggle("on", all[k].dataset.mark === marks[i]);
    save();
    counts();
  });

  // A CSV cell: quoted, quotes doubled; a leading = + - @ gets a ' so that
  // a spreadsheet does not take a file name for a formula.
  function cell(v) {
    v = String(v);
    if (/^[=+\-@\t\r]/.test(v)) v = "'" + v;
    return '"' + v.replace(/"/g, '""') + '"';
  }
  // The marked inputs, in the page's order. file: the name as text;
  // file_json: the name as the report writes it, every byte recoverable (a
  // byte that is not UTF-8 as \udc80-\udcff).
  function csv() {
    var out = ["file,file_json,outcome,group,flagged,mark"];
    var names = { a: "accept", r: "reject" };
    D.groups.forEach(function (G) {
      for (var i = G[1]; i < G[1] + G[2]; ++i) {
        if (!names[marks[i]]) continue;
        var it = entry(i);
        out.push([cell(it[0]), cell(JSON.stringify(it[0])), cell(it[1]), cell(G[0]),
                  it[2] ? "1" : "0", names[marks[i]]].join(","));
      }
    });
    return out.join("\r\n") + "\r\n";
  }

  // Loads the chunks of the marked inputs, then calls f with the CSV.
  function withCsv(f) {
    var ks = {};
    for (var k in marks) ks[Math.floor(k / D.chunk)] = true;
    var need = Object.keys(ks).filter(function (k) { return !chunks[k]; });
    var left = need.length;
    if (!left) { f(csv()); return; }
    need.forEach(function (k) { withChunk(+k, function () { if (--left === 0) f(csv()); }); });
  }

  document.getElementById("export").addEventListener("click", function () {
    withCsv(function (text) {
      var url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
      var a = document.createElement("a");
      a.href = url;
      a.download = "review-marks.csv";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
    });
  });

  var nav = document.getElementById("groups");
  D.groups.forEach(function (G, g) {
    var b = el("button", "", G[0] + " (" + G[2] + ")");
    b.type = "button";
    b.addEventListener("click", function () { show(g, 0); });
    nav.appendChild(b);
  });
  document.getElementById("about").textContent =
    D.shown + " of " + D.inputs + " inputs: every flagged one and a sample of " + D.sample_percent +
    " % of the rest (seed " + D.seed + ")";
  counts();
  show(0, 0);
})();
