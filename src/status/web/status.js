// The status page: keeps the runs the server sends and draws the selected one.
// Every text from a script is put in with textContent, never as markup.
// Names from a script (the model variables of the trends) are keys of Maps,
// never of plain objects: {constructor} or {__proto__} is a variable like
// any other, not a property every object already has.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const runs = new Map();     // id -> run
let limits = {maxEvents: 5000, maxOutputs: 2000, maxSamples: 3000};
let selected = null;        // run id the user looks at
let userPicked = false;     // stop following once the user picks a run
let socket = null;
let retryMs = 500;
let drawQueued = false;
const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function fmt(t) {
  if (t === null || t === undefined) return '-';
  return (Math.round(t * 1000) / 1000).toString();
}
function trim(arr, cap) { if (arr.length > cap) arr.splice(0, arr.length - cap); }
// A run's samples as the server sends them (an object of variable name ->
// points; JSON.parse makes every name an own property) as a Map.
function samplesMap(obj) { return new Map(obj ? Object.entries(obj) : []); }
function received(run) {
  run.samples = samplesMap(run.samples);
  run.states = samplesMap(run.states);  // text and list variables: [[sim, text]...]
  return run;
}

// ---- the connection --------------------------------------------------------

function connect() {
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
  socket = new WebSocket(url);
  setConn('wait', 'connecting\u2026');
  socket.onopen = () => { retryMs = 500; setConn('live', 'live'); };
  socket.onmessage = (ev) => {
    const t0 = performance.now();
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (msg.type === 'snapshot') applySnapshot(msg); else if (msg.type === 'update') applyUpdate(msg);
    pageWork.pending += performance.now() - t0;
    queueDraw();
  };
  socket.onclose = (ev) => {
    socket = null;
    // vrk-status drops a page that does not take its updates in time (a
    // stalled tab, a slow link) and says why in the close.
    if (ev.code === 4008) {
      setConn('lost', 'dropped by vrk-status (' + ev.reason + ') \u2014 reconnecting\u2026');
    } else {
      setConn('lost', 'connection lost \u2014 reconnecting\u2026');
    }
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  };
}
function setConn(cls, text) {
  const c = $('conn');
  c.className = 'conn ' + cls;
  c.textContent = text;
  document.body.dataset.conn = cls;
}

function applySnapshot(msg) {
  runs.clear();
  shown = freshListing(null);  // a restarted server numbers its runs afresh
  limits = msg.limits || limits;
  for (const r of msg.runs) runs.set(r.id, received(r));
  setPeriod(msg.trendPeriodMs);
  setNotice(msg.notice);
}
function applyUpdate(msg) {
  for (const d of msg.runs) {
    const old = runs.get(d.id);
    if (d.full || !old) { runs.set(d.id, received(d)); continue; }
    for (const k of ['listing', 'executed', 'fired', 'events', 'outputs']) old[k] = old[k].concat(d[k]);
    trim(old.events, limits.maxEvents);
    trim(old.outputs, limits.maxOutputs);
    for (const kind of ['samples', 'states']) {
      for (const [name, pts] of samplesMap(d[kind])) {
        const all = (old[kind].get(name) || []).concat(pts);
        trim(all, limits.maxSamples);
        old[kind].set(name, all);
      }
      // A trend thinned by vrk-status comes whole.
      for (const [name, pts] of samplesMap(d[kind + 'Reset'])) old[kind].set(name, pts);
    }
    for (const k in d) {
      if (!['listing', 'executed', 'fired', 'events', 'outputs', 'samples', 'states', 'samplesReset',
            'statesReset', 'full'].includes(k)) old[k] = d[k];
    }
  }
  for (const id of msg.removed || []) runs.delete(id);
  if (msg.trendPeriodMs !== undefined) setPeriod(msg.trendPeriodMs);
  if (msg.notice !== undefined) setNotice(msg.notice);
}
function setPeriod(ms) { $('period').value = String(ms); }
function setNotice(text) { $('notice').hidden = !text; $('notice').textContent = text || ''; }

// ---- drawing ---------------------------------------------------------------

// The page's own work per update (reading the messages, then drawing), in
// ms, the newest 2000; with #work in the address the body carries their
// count, median, 90th percentile and maximum (data-work), for
// bench/status_page_bench.py.
const pageWork = {pending: 0, times: []};

function queueDraw() {
  if (drawQueued) return;
  drawQueued = true;
  // A timer rather than an animation frame: a page in a background tab or
  // a headless browser still draws, and updates come at most 20 a second.
  setTimeout(() => {
    drawQueued = false;
    const t0 = performance.now();
    draw();
    pageWork.times.push(pageWork.pending + performance.now() - t0);
    pageWork.pending = 0;
    if (pageWork.times.length > 2000) pageWork.times.shift();
    if (location.hash === '#work') {
      const s = [...pageWork.times].sort((a, b) => a - b);
      document.body.dataset.work = s.length + ' ' + s[s.length >> 1].toFixed(2) + ' ' +
          s[Math.floor(s.length * 0.9)].toFixed(2) + ' ' + s[s.length - 1].toFixed(2);
    }
  }, 0);
}

// The listing is drawn by window: only the rows in view, and a margin above
// and below them, are elements; two spacers stand for the rest, so that a
// script of 100,000 lines costs an update about as much as one of a hundred.
// Every row has the same height (status.css, #listing .line), which places
// line i at i * LISTING_ROW without measuring anything.
const LISTING_ROW = 18;      // px
const LISTING_MARGIN = 20;   // rows drawn beyond each edge of the view

function freshListing(r) {
  return {
    id: r ? r.id : null, run: r, lines: 0, index: new Map(), rows: new Map(),
    ran: new Set(), firedSet: new Set(), executed: 0, fired: 0,
    waiting: new Set(), ramps: new Set(), currentLine: null, ended: false,
    first: -1, last: -1,
  };
}
let shown = freshListing(null);   // what the listing shows now
let listingScroll = null;         // a scroll of the listing waiting for the next frame

function draw() {
  if (!userPicked || !runs.has(selected)) selected = followedRun();
  drawRunButtons();
  const r = runs.get(selected);
  setHidden('empty', !!r);
  for (const id of ['run', 'timeline-pane', 'trend-pane']) setHidden(id, !r);
  if (!r) return;
  // Everything the drawing needs to know of the page's geometry is read
  // before anything is changed: a read after a change makes the browser lay
  // the page out there and then, once per read.
  const geo = {
    listTop: $('listing').scrollTop, listHeight: $('listing').clientHeight,
    outputsAtEnd: atScrollEnd($('outputs')), timelineWidth: $('timeline').clientWidth,
  };
  drawListing(r, geo);
  drawTrends(r);
  drawInfo(r);
  drawWaits(r);
  drawTimed(r);
  drawRamps(r);
  drawOutputs(r, geo.outputsAtEnd);
  drawExports(r);
  drawTimeline(r, geo.timelineWidth);
}

function setHidden(id, hidden) { if ($(id).hidden !== hidden) $(id).hidden = hidden; }
function atScrollEnd(box) { return box.scrollTop + box.clientHeight >= box.scrollHeight - 4; }

// The parts of the page drawn from a few fields (run buttons, run facts,
// waits, timed blocks, ramps, downloads) are drawn again only when what
// they show has changed: `changed` answers whether `key` differs from the
// one `part` was last drawn with, and remembers it.
const drawnKeys = new Map();
function changed(part, ...what) {
  const key = JSON.stringify(what);
  if (drawnKeys.get(part) === key) return false;
  drawnKeys.set(part, key);
  return true;
}

function drawListing(r, geo) {
  const box = $('listing');
  // Another run, or this one sent whole again (shorter than what was shown):
  // start over.
  if (shown.run !== r || r.listing.length < shown.lines || r.executed.length < shown.executed ||
      r.fired.length < shown.fired) {
    shown = freshListing(r);
  }
  for (; shown.lines < r.listing.length; shown.lines++) {
    shown.index.set(r.listing[shown.lines][0], shown.lines);
  }
  for (; shown.executed < r.executed.length; shown.executed++) shown.ran.add(r.executed[shown.executed]);
  for (; shown.fired < r.fired.length; shown.fired++) shown.firedSet.add(r.fired[shown.fired]);
  shown.waiting = new Set(r.timed.filter((t) => t.firedSim === null).map((t) => t.line));
  shown.ramps = new Set(r.ramps.filter((x) => !x.done).map((x) => x.line));
  shown.currentLine = r.currentLine;
  shown.ended = r.state === 'ended';
  // The window is drawn where the listing will be scrolled to; the scroll
  // itself is done at the next frame, together with the layout the browser
  // does then anyway (scrolling here would make it lay the page out now).
  let scrollTop = listingScroll ?? geo.listTop;
  const h = geo.listHeight, at = shown.index.get(r.currentLine);
  if (at !== undefined && $('follow').checked) {
    const top = at * LISTING_ROW;
    if (top < scrollTop || top > scrollTop + h - 20) {
      scrollTop = Math.min(Math.max(0, top - h / 3), Math.max(0, r.listing.length * LISTING_ROW - h));
    }
  }
  drawListingWindow(true, scrollTop, h);
  // A scroll still waiting is replaced by this one, even if this one is
  // where the listing stands now.
  if (scrollTop !== geo.listTop || listingScroll !== null) {
    if (listingScroll === null) {
      requestAnimationFrame(() => {
        box.scrollTop = listingScroll;
        listingScroll = null;
      });
    }
    listingScroll = scrollTop;
  }
}

/// Brings listing line `n` into view and draws its row; false when the
/// listing has no such line.
function showListingLine(n) {
  const at = shown.index.get(n);
  if (at === undefined) return false;
  const box = $('listing');
  box.scrollTop = Math.max(0, at * LISTING_ROW - box.clientHeight / 3);
  drawListingWindow(false, box.scrollTop, box.clientHeight);
  return true;
}

// Draws the rows of the window the listing scrolled to `scrollTop` (px)
// shows, `height` px high. With `restyle` the rows already there are looked
// at again too (their marks may have changed); otherwise nothing is done
// unless the window moved.
function drawListingWindow(restyle, scrollTop, height) {
  const r = shown.run;
  if (!r) return;
  const box = $('listing');
  const n = r.listing.length;
  const view = height || 60 * LISTING_ROW;  // not laid out yet: a screenful
  const first = Math.min(n, Math.max(0, Math.floor(scrollTop / LISTING_ROW) - LISTING_MARGIN));
  const last = Math.min(n, Math.ceil((scrollTop + view) / LISTING_ROW) + LISTING_MARGIN);
  const moved = first !== shown.first || last !== shown.last || !shown.top;
  if (!moved && !restyle) return;
  const rows = new Map();
  for (let i = first; i < last; i++) {
    const [num, text] = r.listing[i];
    let row = shown.rows.get(num);
    if (!row) {
      row = el('div', 'line');
      row.dataset.line = num;
      row.setAttribute('role', 'listitem');
      row.append(el('span', 'no', String(num)), el('span', 'mk', ''), el('span', 'tx', text));
    }
    styleRow(row, num);
    rows.set(num, row);
  }
  shown.rows = rows;
  if (!moved) return;
  if (!shown.top) {
    shown.top = el('div', 'listing-pad');
    shown.bottom = el('div', 'listing-pad');
  }
  shown.top.style.height = first * LISTING_ROW + 'px';
  shown.bottom.style.height = (n - last) * LISTING_ROW + 'px';
  shown.first = first;
  shown.last = last;
  box.replaceChildren(shown.top, ...rows.values(), shown.bottom);
}

function styleRow(row, n) {
  const ran = shown.ran.has(n), fired = shown.firedSet.has(n), waiting = shown.waiting.has(n);
  const current = n === shown.currentLine;
  const cls = 'line' + (ran ? ' ran' : '') + (waiting ? ' timed' : '') + (fired ? ' fired' : '') +
      (current ? ' current' : '');
  if (row.className !== cls) row.className = cls;
  const mark = current && !shown.ended ? 'current' : fired ? 'fired' : waiting ? 'waiting'
      : shown.ramps.has(n) ? 'ramp' : '';
  const mk = row.children[1];
  if ((mk.dataset.mark || '') !== mark) setMark(mk, mark);
}

// The marks are pictures drawn by the page's own style sheet, not
// characters: a browser without a font that has the symbols would show
// empty boxes.
const MARK_TITLES = {
  current: 'the line running now',
  fired: 'its block has run',
  waiting: 'its block waits for its time or condition',
  ramp: 'a ramp is running',
};

function setMark(mk, mark) {
  if (!mark) {
    mk.removeAttribute('data-mark');
    mk.removeAttribute('title');
    return;
  }
  mk.dataset.mark = mark;
  mk.title = MARK_TITLES[mark];
}

function drawInfo(r) {
  if (!changed('info', r.id, r.script, r.state, r.endReason, r.vrk, r.startSim, r.lastSim, r.endSim, r.currentLine,
               r.parse, r.listingTruncated, r.joined)) {
    return;
  }
  const dl = el('dl');
  const add = (k, v, cls) => { dl.append(el('dt', '', k), el('dd', cls || '', v)); };
  add('script', r.script);
  add('state', r.state + (r.endReason ? ' \u2014 ' + r.endReason : ''), 'state-' + r.state);
  add('vrk address', String(r.vrk));
  add('started', fmt(r.startSim) + ' s');
  add(r.state === 'running' ? 'now' : 'ended', fmt(r.state === 'running' ? r.lastSim : r.endSim) + ' s');
  add('line', r.currentLine ? String(r.currentLine) : '-');
  if (r.parse) add('parse', r.parse.text);
  if (r.listingTruncated) add('listing', r.listingTruncated + ' lines not kept');
  if (r.joined) add('note', 'joined after the run had started: no listing');
  $('info').replaceChildren(el('h2', '', 'Run'), dl);
  $('script').textContent = r.script;
}

// The pending timed blocks and running ramps; once the main sequence has
// ended they are what keeps the run alive.
function drawWaits(r) {
  const waits = r.waits || [];
  if (!changed('waits', r.id, r.state, r.mainEnded, waits)) return;
  const list = $('waits');
  list.replaceChildren();
  for (const w of waits) list.append(el('li', 'wait', 'line ' + w.line + ': ' + w.kind));
  $('waits-head').textContent = r.state !== 'running' ? 'nothing: the run is over'
    : !waits.length ? 'nothing pending'
    : r.mainEnded ? 'The main sequence has ended; the run goes on while these are pending:'
    : 'Pending while the main sequence runs:';
}

function drawTimed(r) {
  if (!changed('timed', r.id, r.timed, r.checks, r.lastCheckSim)) return;
  const body = $('timed').tBodies[0];
  body.replaceChildren();
  for (const t of r.timed) {
    const tr = el('tr', t.firedSim === null ? 'waiting' : 'fired');
    tr.append(el('td', '', String(t.line)), el('td', '', fmt(t.registeredSim)),
              el('td', '', t.firedSim === null ? 'waiting' : fmt(t.firedSim)));
    body.append(tr);
  }
  $('checks').textContent = r.checks ? r.checks + ' checks of waiting blocks, the last at ' + fmt(r.lastCheckSim) + ' s' : '';
}

function drawRamps(r) {
  if (!changed('ramps', r.id, r.ramps)) return;
  const body = $('ramps').tBodies[0];
  body.replaceChildren();
  for (const x of r.ramps) {
    const tr = el('tr', x.done ? 'done' : 'running');
    tr.append(el('td', '', String(x.line)), el('td', '', x.done ? 'done' : 'running'),
              el('td', '', String(x.steps)), el('td', '', fmt(x.startSim)), el('td', '', fmt(x.endSim)));
    body.append(tr);
  }
}

// The output grows at its end and loses its oldest entries at the start
// (the page keeps the newest maxOutputs): an update adds the new entries and
// drops the ones gone, rather than drawing all of them again.
let outShown = {run: null, last: null};

function drawOutputs(r, atEnd) {
  const box = $('outputs');
  const outs = r.outputs;
  let from = outShown.run === r && outShown.last ? outs.lastIndexOf(outShown.last) + 1 : 0;
  if (from === 0) box.replaceChildren();
  // The entries before `from` are on the page; those trimmed away since
  // are its first children.
  for (let extra = box.childElementCount - from; extra > 0; extra--) box.firstElementChild.remove();
  const add = [];
  for (let i = from; i < outs.length; i++) {
    const o = outs[i];
    const d = el('div', 'out');
    d.append(el('span', 't', fmt(o.sim) + ' s'), el('span', 'x', o.text.replace(/\r?\n$/, '')));
    add.push(d);
  }
  if (add.length) box.append(...add);
  outShown = {run: r, last: outs.length ? outs[outs.length - 1] : null};
  if (atEnd && add.length) box.scrollTop = box.scrollHeight;
}

function simRange(r) {
  let lo = Infinity, hi = -Infinity;
  const see = (t) => { if (t !== null && t !== undefined) { lo = Math.min(lo, t); hi = Math.max(hi, t); } };
  for (const e of r.events) see(e.sim);
  for (const o of r.outputs) see(o.sim);
  for (const x of r.ramps) { see(x.startSim); see(x.endSim); }
  for (const pts of r.samples.values()) for (const p of pts) see(p[0]);
  see(r.lastSim);
  if (lo === Infinity) { lo = 0; hi = 1; }
  if (hi - lo < 1e-9) hi = lo + 1;
  return [lo, hi];
}

// Round ticks (1, 2 or 5 times a power of ten) over about six steps, as a
// person would mark the axis: 200, 400, 600 rather than 87.11, 274.263.
function roundTicks(lo, hi) {
  const raw = (hi - lo) / 6;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= raw) || 10 * mag;
  const out = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push(Number(t.toPrecision(12)));
  return out;
}

function axis(g, x0, x1, lo, hi, y, width) {
  for (const t of roundTicks(lo, hi)) {
    const x = x0 + (x1 - x0) * (t - lo) / (hi - lo);
    g.append(svg('line', {x1: x, x2: x, y1: y - 4, y2: y, stroke: '#999'}));
    g.append(svg('text', {x, y: y + 12, 'text-anchor': x < x0 + 20 ? 'start' : x > x1 - 20 ? 'end' : 'middle'}, String(t)));
  }
}

function drawTimeline(r, clientWidth) {
  const s = $('timeline');
  const width = clientWidth || 1000, left = 80, right = width - 10;
  const [lo, hi] = simRange(r);
  const X = (t) => left + (right - left) * (t - lo) / (hi - lo);
  s.replaceChildren();
  const rows = [['statements', 20], ['timed blocks', 50], ['ramps', 80], ['output', 110]];
  for (const [name, y] of rows) {
    s.append(svg('text', {x: 4, y: y + 4}, name));
    s.append(svg('line', {x1: left, x2: right, y1: y, y2: y, stroke: '#eee'}));
  }
  // The statements' ticks are one path, one tick per pixel column: a loop
  // reports thousands of lines at one simulation time, which would all be
  // drawn on top of each other.
  const lineColumns = new Set();
  let ticks = '';
  for (const e of r.events) {
    const x = X(e.sim);
    if (e.kind === 'line') {
      const column = Math.round(x);
      if (lineColumns.has(column)) continue;
      lineColumns.add(column);
      ticks += 'M' + x.toFixed(1) + ' 13V27';
    }
    else if (e.kind === 'register') s.append(svg('circle', {cx: x, cy: 50, r: 4, fill: '#fff', stroke: '#b8860b'}));
    else if (e.kind === 'fire') s.append(svg('rect', {x: x - 4, y: 46, width: 8, height: 8, fill: '#17803d'}));
    else if (e.kind === 'start' || e.kind === 'end' || e.kind === 'abnormal') {
      s.append(svg('line', {x1: x, x2: x, y1: 5, y2: 120, stroke: e.kind === 'abnormal' ? '#b00020' : '#333', 'stroke-dasharray': '3 3'}));
      const nearEnd = x > right - 60;
      s.append(svg('text', {x: nearEnd ? x - 3 : x + 3, y: 130, 'text-anchor': nearEnd ? 'end' : 'start'}, e.kind));
    }
  }
  if (ticks) s.append(svg('path', {d: ticks, stroke: '#0b6bcb', 'stroke-width': 1, fill: 'none'}));
  for (const t of r.timed) {
    if (t.registeredSim !== null && t.firedSim !== null) {
      s.append(svg('line', {x1: X(t.registeredSim), x2: X(t.firedSim), y1: 50, y2: 50, stroke: '#b8860b'}));
    }
  }
  for (const x of r.ramps) {
    const a = X(x.startSim === null ? lo : x.startSim), b = X(x.endSim === null ? (r.lastSim ?? hi) : x.endSim);
    const bar = svg('rect', {x: a, y: 74, width: Math.max(2, b - a), height: 12, fill: x.done ? '#8e44ad' : '#c39bd3'});
    bar.append(svg('title', {}, 'ramp on line ' + x.line + ', ' + x.steps + ' steps'));
    s.append(bar);
  }
  for (const o of r.outputs) {
    const x = X(o.sim);
    const tick = svg('line', {x1: x, x2: x, y1: 103, y2: 117, stroke: '#d14a00', 'stroke-width': 2});
    tick.append(svg('title', {}, o.text));
    s.append(tick);
  }
  axis(s, left, right, lo, hi, 140, width);
}

window.addEventListener('DOMContentLoaded', () => {
  $('period').onchange = () => {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({type: 'trend-period', ms: Number($('period').value)}));
    }
  };
  window.addEventListener('resize', queueDraw);
  const listing = $('listing');
  listing.addEventListener('scroll', () => drawListingWindow(false, listing.scrollTop, listing.clientHeight));
  connect();
});
