// The status page: keeps the runs the server sends and draws the selected one.
// Every text from a script is put in with textContent, never as markup.
// Names from a script (the model variables of the trends) are keys of Maps,
// never of plain objects: {constructor} or {__proto__} is a variable like
// any other, not a property every object already has.
'use strict';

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
function fmt(t) {
  if (t === null || t === undefined) return '-';
  return (Math.round(t * 1000) / 1000).toString();
}
function trim(arr, cap) { if (arr.length > cap) arr.splice(0, arr.length - cap); }
// Appends in place: the page's lists grow by each update's tail, and a copy
// of a 50,000-line listing per update would cost more than the update.
function appendAll(arr, more) { for (const x of more || []) arr.push(x); }
// Runs of consecutive numbers [[first, count]...]: the listing's line
// numbers, and the lines that ran.
function addRun(runs, first, count) {
  const last = runs[runs.length - 1];
  if (last && last[0] + last[1] === first) last[1] += count; else runs.push([first, count]);
}
// The timeline's events as runs [[sim, kind, count]...]: consecutive
// events of one time and kind are one entry (a loop's thousands of line
// reports at one time).
function addEvents(runs, e) {
  const last = runs[runs.length - 1];
  if (last && last[0] === e[0] && last[1] === e[1]) last[2] += e[2]; else runs.push([e[0], e[1], e[2]]);
}
// Keeps the newest `cap` events of the runs.
function trimEvents(runs, cap) {
  let total = 0;
  for (const e of runs) total += e[2];
  let drop = total - cap, gone = 0;
  while (drop > 0 && gone < runs.length) {
    const take = Math.min(drop, runs[gone][2]);
    runs[gone][2] -= take;
    drop -= take;
    if (runs[gone][2] === 0) gone++;
  }
  if (gone) runs.splice(0, gone);
}
// A run's samples as the server sends them (an object of variable name ->
// points; JSON.parse makes every name an own property) as a Map.
function samplesMap(obj) { return new Map(obj ? Object.entries(obj) : []); }
// A run as the page keeps it. Updates bring the listing as its texts
// (listingText) and its numbers as runs (listingNumbers), and the lines that
// ran as runs in the order they first ran (executedRuns); the whole state
// (the first message) has them as the listing's [number, text] pairs and
// the lines one by one, which are put in the same form here.
function received(run) {
  run.samples = samplesMap(run.samples);
  run.states = samplesMap(run.states);  // text and list variables: [[sim, text]...]
  if (run.listing) {
    run.listingText = run.listing.map((l) => l[1]);
    run.listingNumbers = [];
    for (const [n] of run.listing) addRun(run.listingNumbers, n, 1);
    delete run.listing;
  }
  if (run.executed) {
    run.executedRuns = [];
    for (const n of run.executed) addRun(run.executedRuns, n, 1);
    delete run.executed;
  }
  if (run.events) {
    run.eventRuns = [];
    for (const e of run.events) addEvents(run.eventRuns, [e.sim, e.kind, 1]);
    delete run.events;
  }
  run.eventRuns = run.eventRuns || [];
  run.listingText = run.listingText || [];
  run.listingNumbers = run.listingNumbers || [];
  run.executedRuns = run.executedRuns || [];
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
    appendAll(old.listingText, d.listingText);
    for (const [first, count] of d.listingNumbers || []) addRun(old.listingNumbers, first, count);
    // Whole runs as they came: the listing remembers how many it has taken.
    appendAll(old.executedRuns, d.executedRuns);
    for (const k of ['fired', 'outputs']) appendAll(old[k], d[k]);
    for (const e of d.eventRuns || []) addEvents(old.eventRuns, e);
    trimEvents(old.eventRuns, limits.maxEvents);
    trim(old.outputs, limits.maxOutputs);
    for (const kind of ['samples', 'states']) {
      for (const [name, pts] of samplesMap(d[kind])) {
        let all = old[kind].get(name);
        if (!all) old[kind].set(name, all = []);
        appendAll(all, pts);
        trim(all, limits.maxSamples);
      }
      // A trend thinned by vrk-status comes whole.
      for (const [name, pts] of samplesMap(d[kind + 'Reset'])) old[kind].set(name, pts);
    }
    for (const k in d) {
      if (!['listingText', 'listingNumbers', 'executedRuns', 'fired', 'eventRuns', 'outputs', 'samples',
            'states', 'samplesReset', 'statesReset', 'full'].includes(k)) old[k] = d[k];
    }
  }
  for (const id of msg.removed || []) runs.delete(id);
  if (msg.trendPeriodMs !== undefined) setPeriod(msg.trendPeriodMs);
  if (msg.notice !== undefined) setNotice(msg.notice);
}
function setPeriod(ms) { $('period').value = String(ms); }
function setNotice(text) { $('notice').hidden = !text; $('notice').textContent = text || ''; }

// ---- drawing ---------------------------------------------------------------

// The page's own work per update (reading the messages, then drawing, and
// what the drawing left for the next frame), in ms, the newest 2000; with
// #work in the address the body carries their count, median, 90th
// percentile and maximum (data-work), and the work done once when the page
// loaded (data-load), for bench/status_page_bench.py.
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
    showWork();
  }, 0);
}

// Work the drawing leaves for the next frame (a scroll, which needs the
// page laid out) runs then, and counts towards the update that left it.
function inFrame(fn) {
  requestAnimationFrame(() => {
    const t0 = performance.now();
    fn();
    if (pageWork.times.length) pageWork.times[pageWork.times.length - 1] += performance.now() - t0;
    showWork();
  });
}

function showWork() {
  if (location.hash !== '#work' || !pageWork.times.length) return;
  const s = [...pageWork.times].sort((a, b) => a - b);
  document.body.dataset.work = s.length + ' ' + s[s.length >> 1].toFixed(2) + ' ' +
      s[Math.floor(s.length * 0.9)].toFixed(2) + ' ' + s[s.length - 1].toFixed(2);
}

// What the drawing needs of the page's geometry, kept as the events that
// change it (scrolling, a change of size) tell it, rather than read while
// drawing: a read after a change makes the browser lay the page out there
// and then, once per read.
const geometry = {listTop: 0, listHeight: 0, outputsAtEnd: true, timelineWidth: 0, trendsWidth: 0};

// The listing is drawn by window: only the rows in view, and a margin above
// and below them, are elements; two spacers stand for the rest, so that a
// script of 100,000 lines costs an update about as much as one of a hundred.
// Every row has the same height (status.css, #listing .line), which places
// line i at i * LISTING_ROW without measuring anything.
const LISTING_ROW = 18;      // px
const LISTING_MARGIN = 20;   // rows drawn beyond each edge of the view

function freshListing(r) {
  return {
    id: r ? r.id : null, run: r, lines: 0,
    // Where each run of consecutive line numbers starts in the listing:
    // firsts[k] is the number of the line at index starts[k].
    firsts: [], starts: [], ascending: true,
    flags: new Uint8Array(0),   // by listing index: RAN
    rows: new Map(), firedSet: new Set(), executed: 0, fired: 0,
    waiting: new Set(), ramps: new Set(), currentLine: null, ended: false,
    first: -1, last: -1,
  };
}
const RAN = 1;
let shown = freshListing(null);   // what the listing shows now
let listingScroll = null;         // a scroll of the listing waiting for the next frame
let ownScroll = false;            // the listing was scrolled by the page, its window drawn

// Takes the listing lines that came since: where their numbers lie, and
// room for their marks (the lines that ran are marked again, there being
// more rows to mark).
function takeListing(r) {
  shown.firsts = [];
  shown.starts = [];
  shown.ascending = true;
  let at = 0;
  for (const [first, count] of r.listingNumbers) {
    if (shown.firsts.length && first <= shown.firsts[shown.firsts.length - 1]) shown.ascending = false;
    shown.firsts.push(first);
    shown.starts.push(at);
    at += count;
  }
  shown.lines = r.listingText.length;
  shown.flags = new Uint8Array(shown.lines);
  shown.executed = 0;
}

/// The listing index of line number `n`, or undefined when the listing
/// has no such line.
function listingIndexOf(n) {
  const {firsts, starts} = shown;
  const runs = shown.run ? shown.run.listingNumbers : [];
  let k = -1;
  if (shown.ascending) {
    let lo = 0, hi = firsts.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (firsts[mid] <= n) { k = mid; lo = mid + 1; } else hi = mid - 1;
    }
    if (k >= 0 && n < firsts[k] + runs[k][1]) return starts[k] + n - firsts[k];
    return undefined;
  }
  for (k = 0; k < firsts.length; k++) {
    if (n >= firsts[k] && n < firsts[k] + runs[k][1]) return starts[k] + n - firsts[k];
  }
  return undefined;
}

/// The line number at listing index `i`.
function listingNumberAt(i) {
  const {firsts, starts} = shown;
  let lo = 0, hi = starts.length - 1, k = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid] <= i) { k = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return firsts[k] + i - starts[k];
}

// Marks lines first .. first + count - 1 as run, where the listing has them.
function markRan(first, count) {
  const runs = shown.run.listingNumbers;
  for (let k = 0; k < shown.firsts.length; k++) {
    const from = Math.max(first, shown.firsts[k]), to = Math.min(first + count, shown.firsts[k] + runs[k][1]);
    if (from < to) shown.flags.fill(RAN, shown.starts[k] + from - shown.firsts[k], shown.starts[k] + to - shown.firsts[k]);
  }
}

function draw() {
  if (!userPicked || !runs.has(selected)) selected = followedRun();
  const r = runs.get(selected);
  // The listing follows the running line first, before anything on the
  // page changes: the browser still has the page laid out from its last
  // frame and scrolls at once; after a change it would lay the page out
  // there and then.
  if (r && !$('run').hidden && geometry.listHeight) followRunningLine(r);
  drawRunButtons();
  setHidden('empty', !!r);
  for (const id of ['run', 'timeline-pane', 'trend-pane']) setHidden(id, !r);
  if (!r) return;
  const geo = geometry;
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

// Scrolls the listing to the running line, if it is to be followed and is
// out of view.
function followRunningLine(r) {
  takeRun(r);
  const top = listingTop(r, geometry.listTop, geometry.listHeight);
  if (top === geometry.listTop || listingScroll !== null) return;
  ownScroll = true;
  $('listing').scrollTop = top;
  geometry.listTop = top;
}

// Where the listing is to stand for the running line to be in view (px),
// given that it stands at `scrollTop` and shows `h` px.
function listingTop(r, scrollTop, h) {
  const at = listingIndexOf(r.currentLine);
  if (at !== undefined && $('follow').checked) {
    const top = at * LISTING_ROW;
    if (top < scrollTop || top > scrollTop + h - 20) {
      return Math.round(Math.min(Math.max(0, top - h / 3), Math.max(0, shown.lines * LISTING_ROW - h)));
    }
  }
  return scrollTop;
}

// Takes what came of run `r` since it was last drawn into `shown`.
function takeRun(r) {
  // Another run, or this one sent whole again (shorter than what was shown):
  // start over.
  if (shown.run !== r || r.listingText.length < shown.lines || r.executedRuns.length < shown.executed ||
      r.fired.length < shown.fired) {
    shown = freshListing(r);
  }
  if (shown.lines !== r.listingText.length) takeListing(r);
  for (; shown.executed < r.executedRuns.length; shown.executed++) markRan(...r.executedRuns[shown.executed]);
  for (; shown.fired < r.fired.length; shown.fired++) shown.firedSet.add(r.fired[shown.fired]);
  shown.waiting = new Set(r.timed.filter((t) => t.firedSim === null).map((t) => t.line));
  shown.ramps = new Set(r.ramps.filter((x) => !x.done).map((x) => x.line));
  shown.currentLine = r.currentLine;
  shown.ended = r.state === 'ended';
}

function drawListing(r, geo) {
  const box = $('listing');
  takeRun(r);
  // Where the listing could not be scrolled before the changes (it was
  // hidden, or not laid out), the window is drawn where it will be
  // scrolled to, and the scroll is done at the next frame, together with
  // the layout the browser does then anyway.
  const h = geo.listHeight;
  const scrollTop = listingTop(r, listingScroll ?? geo.listTop, h);
  drawListingWindow(true, scrollTop, h);
  // A scroll still waiting is replaced by this one, even if this one is
  // where the listing stands now.
  if (scrollTop !== geo.listTop || listingScroll !== null) {
    if (listingScroll === null) {
      inFrame(() => {
        ownScroll = true;
        box.scrollTop = listingScroll;
        geometry.listTop = listingScroll;
        listingScroll = null;
      });
    }
    listingScroll = scrollTop;
  }
}

/// Brings listing line `n` into view and draws its row; false when the
/// listing has no such line.
function showListingLine(n) {
  const at = listingIndexOf(n);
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
  const n = shown.lines;
  const view = height || 60 * LISTING_ROW;  // not laid out yet: a screenful
  const first = Math.min(n, Math.max(0, Math.floor(scrollTop / LISTING_ROW) - LISTING_MARGIN));
  const last = Math.min(n, Math.ceil((scrollTop + view) / LISTING_ROW) + LISTING_MARGIN);
  const moved = first !== shown.first || last !== shown.last || !shown.top;
  if (!moved && !restyle) return;
  const rows = new Map();
  for (let i = first; i < last; i++) {
    const num = listingNumberAt(i);
    let row = shown.rows.get(num);
    if (!row) {
      row = el('div', 'line');
      row.dataset.line = num;
      row.setAttribute('role', 'listitem');
      row.append(el('span', 'no', String(num)), el('span', 'mk', ''), el('span', 'tx', r.listingText[i]));
    }
    styleRow(row, num, i);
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

function styleRow(row, n, i) {
  const ran = (shown.flags[i] & RAN) !== 0, fired = shown.firedSet.has(n), waiting = shown.waiting.has(n);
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
  if (atEnd && add.length) {
    inFrame(() => {
      box.scrollTop = box.scrollHeight;
      geometry.outputsAtEnd = true;
    });
  }
}

function simRange(r) {
  let lo = Infinity, hi = -Infinity;
  const see = (t) => { if (t !== null && t !== undefined) { if (t < lo) lo = t; if (t > hi) hi = t; } };
  for (const e of r.eventRuns) { const t = e[0]; if (t < lo) lo = t; if (t > hi) hi = t; }
  for (const o of r.outputs) see(o.sim);
  for (const x of r.ramps) { see(x.startSim); see(x.endSim); }
  for (const pts of r.samples.values()) for (const p of pts) { const t = p[0]; if (t < lo) lo = t; if (t > hi) hi = t; }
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

// The timeline is drawn on a canvas, whole, at each update: its time scale
// moves with the run, so every mark moves, and a few thousand strokes on a
// canvas cost far less than as many elements. What a mark tells when the
// mouse rests on it (a ramp, an output line) the canvas gives as its title.
const TIMELINE_HEIGHT = 163;  // px inside its border (status.css)
const TIMELINE_FONT = '11px system-ui, sans-serif';
const TIMELINE_MUTED = '#6b6b70';
let timelineTips = [];  // [x0, x1, y0, y1, text], the last drawn on top

function drawTimeline(r, clientWidth) {
  const c = $('timeline');
  const width = clientWidth || 1000, height = TIMELINE_HEIGHT, left = 80, right = width - 10;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(width * ratio), h = Math.round(height * ratio);
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  g.font = TIMELINE_FONT;
  const [lo, hi] = simRange(r);
  const X = (t) => left + (right - left) * (t - lo) / (hi - lo);
  const line = (x1, y1, x2, y2, color, lineWidth, dash) => {
    g.beginPath();
    g.moveTo(x1, y1);
    g.lineTo(x2, y2);
    g.strokeStyle = color;
    g.lineWidth = lineWidth || 1;
    g.setLineDash(dash || []);
    g.stroke();
  };
  const text = (str, x, y, align) => {
    g.fillStyle = TIMELINE_MUTED;
    g.textAlign = align || 'start';
    g.fillText(str, x, y);
  };
  for (const [name, y] of [['statements', 20], ['timed blocks', 50], ['ramps', 80], ['output', 110]]) {
    text(name, 4, y + 4);
    line(left, y, right, y, '#eee');
  }
  // The statements' ticks: one per pixel column, a loop reports thousands
  // of lines at one simulation time. They are drawn over the other marks.
  const lineColumns = new Uint8Array(Math.ceil(width) + 2);
  const scale = (right - left) / (hi - lo);
  for (const [sim, kind] of r.eventRuns) {
    if (kind === 'line') {
      const column = Math.round(left + (sim - lo) * scale);
      if (column >= 0 && column < lineColumns.length) lineColumns[column] = 1;
      continue;
    }
    const x = X(sim);
    if (kind === 'register') {
      g.beginPath();
      g.arc(x, 50, 4, 0, 2 * Math.PI);
      g.fillStyle = '#fff';
      g.fill();
      g.strokeStyle = '#b8860b';
      g.lineWidth = 1;
      g.setLineDash([]);
      g.stroke();
    } else if (kind === 'fire') {
      g.fillStyle = '#17803d';
      g.fillRect(x - 4, 46, 8, 8);
    } else if (kind === 'start' || kind === 'end' || kind === 'abnormal') {
      line(x, 5, x, 120, kind === 'abnormal' ? '#b00020' : '#333', 1, [3, 3]);
      const nearEnd = x > right - 60;
      text(kind, nearEnd ? x - 3 : x + 3, 130, nearEnd ? 'end' : 'start');
    }
  }
  g.fillStyle = '#0b6bcb';
  for (let column = 0; column < lineColumns.length; column++) {
    if (lineColumns[column]) g.fillRect(column - 0.5, 13, 1, 14);
  }
  for (const t of r.timed) {
    if (t.registeredSim !== null && t.firedSim !== null) line(X(t.registeredSim), 50, X(t.firedSim), 50, '#b8860b');
  }
  const tips = [];
  for (const x of r.ramps) {
    const a = X(x.startSim === null ? lo : x.startSim), b = X(x.endSim === null ? (r.lastSim ?? hi) : x.endSim);
    g.fillStyle = x.done ? '#8e44ad' : '#c39bd3';
    g.fillRect(a, 74, Math.max(2, b - a), 12);
    tips.push([a, a + Math.max(2, b - a), 74, 86, 'ramp on line ' + x.line + ', ' + x.steps + ' steps']);
  }
  g.beginPath();
  for (const o of r.outputs) {
    const x = X(o.sim);
    g.moveTo(x, 103);
    g.lineTo(x, 117);
    tips.push([x - 2, x + 2, 103, 117, o.text]);
  }
  g.strokeStyle = '#d14a00';
  g.lineWidth = 2;
  g.stroke();
  timelineTips = tips;
  for (const t of roundTicks(lo, hi)) {
    const x = left + (right - left) * (t - lo) / (hi - lo);
    line(x, 136, x, 140, '#999');
    text(String(t), x, 152, x < left + 20 ? 'start' : x > right - 20 ? 'end' : 'center');
  }
}

function timelineTip(ev) {
  const c = $('timeline');
  let tip = '';
  for (let i = timelineTips.length - 1; i >= 0; i--) {
    const [x0, x1, y0, y1, text] = timelineTips[i];
    if (ev.offsetX >= x0 && ev.offsetX <= x1 && ev.offsetY >= y0 && ev.offsetY <= y1) { tip = text; break; }
  }
  if (c.title !== tip) c.title = tip;
}

window.addEventListener('DOMContentLoaded', () => {
  $('timeline').addEventListener('mousemove', timelineTip);
  $('period').onchange = () => {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({type: 'trend-period', ms: Number($('period').value)}));
    }
  };
  window.addEventListener('resize', queueDraw);
  const listing = $('listing'), outputs = $('outputs');
  listing.addEventListener('scroll', () => {
    // The page's own scrolls have their window drawn and their place kept;
    // reading it back would lay out the page the update has just changed.
    if (ownScroll) { ownScroll = false; return; }
    geometry.listTop = listing.scrollTop;
    drawListingWindow(false, geometry.listTop, geometry.listHeight);
  });
  outputs.addEventListener('scroll', () => { geometry.outputsAtEnd = atScrollEnd(outputs); });
  // Sizes are read when the browser has laid the page out anyway and says
  // they changed (a run shown, the window resized); the page is then drawn
  // again to fit.
  const sizes = new ResizeObserver(() => {
    const next = {listHeight: listing.clientHeight, timelineWidth: $('timeline').clientWidth,
                  trendsWidth: $('trends').clientWidth};
    let moved = false;
    for (const k in next) if (geometry[k] !== next[k]) { geometry[k] = next[k]; moved = true; }
    if (moved) queueDraw();
  });
  for (const id of ['listing', 'timeline', 'trends']) sizes.observe($(id));
  connect();
});
