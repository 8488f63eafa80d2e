// The trends of the selected run, drawn with uPlot (vendor/uPlot.iife.min.js,
// compiled into vrk-status; nothing is fetched when the page runs).
//
// Numeric variables are small multiples sharing the time axis: one plot per
// unit (the model's unit query), and one per variable that has none, each
// on its own scale with its unit on the axis. Text and list variables are
// state strips under them: their values in bands along the same time axis.
// One cursor reads every trend at a time; dragging across a plot zooms in,
// the buttons pan and zoom out. A link ending in #cursor=T puts the cursor
// at simulation time T.
// Names from a script are keys of Maps, never of plain objects.
'use strict';

const TREND_COLORS = ['#0b6bcb', '#d14a00', '#17803d', '#8e44ad', '#b8860b', '#c0185a', '#00838f', '#555'];
const STRIP_COLORS = ['#dbeafe', '#fde2cf', '#d9f2df', '#eadcf5', '#fbefc6', '#f9d7e4', '#d2eff1', '#e4e4e4'];
const PLOT_HEIGHT = 150;
const SYNC_KEY = 'vrk-trends';
const hiddenTrends = new Set();

const trendView = {
  runId: null,     // run the plots show
  layout: '',      // what the plots were made for; another layout makes them anew
  panels: [],      // {u, names, unit}
  zoom: null,      // [lo, hi] in simulation time, or null for the whole run
  cursorAt: null,  // simulation time the cursor reads, or null
  pinned: null,    // time from #cursor=T, until the mouse moves over a plot
  syncing: false,
};

// The points of a variable: samples [[sim, value]...] or states [[sim, text]...].
function pointsOf(r, name) { return r.samples.get(name) || []; }
function statesOf(r, name) { return r.states.get(name) || []; }
function infoOf(r, name) { return (r.vars && Object.prototype.hasOwnProperty.call(r.vars, name)) ? r.vars[name] : {}; }

// Index of the last point at or before t (-1 when none).
function lastAtOrBefore(pts, t) {
  let lo = 0, hi = pts.length - 1, found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (pts[mid][0] <= t) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

// A number as a person reads it: at most 6 significant digits.
function readable(v) {
  if (v === null || v === undefined || !isFinite(v)) return '-';
  return String(Number(v.toPrecision(6)));
}

// The plots: numeric variables grouped by unit, in the order the listing
// names them; those without a unit each alone.
function panelsOf(r) {
  const panels = [];
  const byUnit = new Map();
  for (const name of r.trendNames || []) {
    if (hiddenTrends.has(name) || !r.samples.has(name)) continue;
    const unit = infoOf(r, name).unit || '';
    if (unit && byUnit.has(unit)) { byUnit.get(unit).names.push(name); continue; }
    const p = {unit, names: [name]};
    if (unit) byUnit.set(unit, p);
    panels.push(p);
  }
  return panels;
}

// A panel's data as uPlot takes it: the times of all its variables, and
// per variable its value at each of them (null where it was not sampled).
function panelData(r, names) {
  if (names.length === 1) {
    // One variable sampled at rising times (as it almost always is) is its
    // points as they are; samples at one time (a model whose time stands)
    // are one point, as below.
    const pts = pointsOf(r, names[0]);
    let rising = true;
    for (let i = 1; i < pts.length && rising; i++) rising = pts[i][0] > pts[i - 1][0];
    if (rising) return [pts.map((p) => p[0]), pts.map((p) => p[1])];
  }
  const times = new Set();
  for (const n of names) for (const p of pointsOf(r, n)) times.add(p[0]);
  const xs = [...times].sort((a, b) => a - b);
  const index = new Map(xs.map((t, i) => [t, i]));
  const data = [xs];
  for (const n of names) {
    const ys = new Array(xs.length).fill(null);
    for (const p of pointsOf(r, n)) ys[index.get(p[0])] = p[1];
    data.push(ys);
  }
  return data;
}

function colorOf(r, name) {
  const i = (r.trendNames || []).indexOf(name);
  return TREND_COLORS[(i < 0 ? 0 : i) % TREND_COLORS.length];
}

function runRange(r) {
  const [lo, hi] = simRange(r);
  return [lo, hi];
}

function setZoom(range) {
  trendView.zoom = range;
  trendView.syncing = true;
  for (const p of trendView.panels) {
    const [lo, hi] = range || p.full;
    p.u.setScale('x', {min: lo, max: hi});
  }
  trendView.syncing = false;
  drawStrips(runs.get(trendView.runId));
}

function makePanel(r, box, p, width, range) {
  const div = el('div', 'trend-plot');
  div.dataset.unit = p.unit;
  div.dataset.names = p.names.join(' ');  // model names have no blanks
  const head = el('div', 'trend-head');
  const limits = p.names.map((n) => {
    const info = infoOf(r, n);
    return info.min !== undefined || info.max !== undefined
      ? n + ' ' + readable(info.min) + ' to ' + readable(info.max) + (p.unit ? ' ' + p.unit : '') : '';
  }).filter((s) => s);
  head.append(el('span', 'trend-unit', p.unit ? p.unit : p.names[0] + ' (no unit)'),
              el('span', 'trend-limits', limits.length ? 'model limits: ' + limits.join('; ') : ''));
  div.append(head);
  box.append(div);
  const opts = {
    width, height: PLOT_HEIGHT,
    legend: {show: false},
    scales: {x: {time: false}},
    series: [{label: 'sim'}].concat(p.names.map((n) => ({
      label: n, stroke: colorOf(r, n), width: 1.5, spanGaps: true, points: {show: false},
    }))),
    axes: [
      {label: 'simulation time, s', labelSize: 18, size: 36},
      {label: p.unit || p.names[0], labelSize: 18, size: 64},
    ],
    cursor: {sync: {key: SYNC_KEY}, y: false, drag: {x: true, y: false, setScale: true}, points: {size: 6}},
    hooks: {
      setScale: [(u, key) => {
        if (key !== 'x' || trendView.syncing) return;
        const lo = u.scales.x.min, hi = u.scales.x.max;
        const full = p.full;
        setZoom(lo <= full[0] && hi >= full[1] ? null : [lo, hi]);
      }],
      setCursor: [(u) => {
        if (trendView.pinned !== null) return;
        const left = u.cursor.left;
        readAt(left === undefined || left < 0 ? null : u.posToVal(left, 'x'));
      }],
    },
  };
  p.full = range;
  trendView.syncing = true;
  p.u = new uPlot(opts, panelData(r, p.names), div);
  p.u.setScale('x', {min: (trendView.zoom || range)[0], max: (trendView.zoom || range)[1]});
  trendView.syncing = false;
  p.div = div;
  p.u.over.addEventListener('dblclick', () => setZoom(null));
  p.u.over.addEventListener('mousemove', () => { trendView.pinned = null; });
  return p;
}

function drawTrends(r) {
  const names = r.trendNames || [];
  const box = $('trends');
  const width = Math.max(300, (geometry.trendsWidth || 1000) - 2);
  drawTrendLegend(r, names);
  const panels = panelsOf(r);
  const range = runRange(r);
  const layout = JSON.stringify([r.id, width, panels.map((p) => [p.unit, p.names])]);
  if (trendView.runId !== r.id) { trendView.zoom = null; trendView.cursorAt = null; }
  if (layout !== trendView.layout) {
    for (const p of trendView.panels) p.u.destroy();
    box.replaceChildren();
    trendView.panels = panels.map((p) => makePanel(r, box, p, width, range));
    trendView.layout = layout;
    trendView.runId = r.id;
  } else {
    // The time axis spans the whole run (as the timeline does) or the zoom.
    trendView.syncing = true;
    for (const p of trendView.panels) {
      p.full = range;
      const [lo, hi] = trendView.zoom || range;
      // One redraw for the new data and its time axis, not one each.
      p.u.batch(() => {
        p.u.setData(panelData(r, p.names), true);
        p.u.setScale('x', {min: lo, max: hi});
      });
    }
    trendView.syncing = false;
  }
  box.dataset.plots = String(trendView.panels.length);
  for (const p of trendView.panels) {
    // What each plot holds, for people reading the page's source and for
    // the tests: the number of points uPlot was given.
    p.div.dataset.points = String(p.u.data[0].length);
  }
  drawStrips(r);
  applyCursorHash();
  readAt(trendView.cursorAt);
}

// The legend is made again only when its variables change; an update
// writes each variable's newest value into it.
let legendValues = new Map();  // name -> the span with its name and value

function drawTrendLegend(r, names) {
  const box = $('trend-names');
  const kinds = names.map((n) => [n, r.states.has(n), infoOf(r, n).unit || '', colorOf(r, n)]);
  if (changed('trend-legend', r.id, kinds, !names.length)) makeTrendLegend(r, names);
  for (const n of names) {
    const isState = r.states.has(n);
    const pts = isState ? statesOf(r, n) : pointsOf(r, n);
    const text = n + (pts.length ? ' = ' + (isState ? pts[pts.length - 1][1] : fmt(pts[pts.length - 1][1])) : '');
    const span = legendValues.get(n);
    if (span && span.textContent !== text) span.textContent = text;
  }
}

function makeTrendLegend(r, names) {
  const box = $('trend-names');
  box.replaceChildren();
  legendValues = new Map();
  names.forEach((n) => {
    const label = el('label');
    const cb = el('input');
    cb.type = 'checkbox';
    cb.checked = !hiddenTrends.has(n);
    cb.onchange = () => { if (cb.checked) hiddenTrends.delete(n); else hiddenTrends.add(n); queueDraw(); };
    const isState = r.states.has(n);
    const sw = el('span', isState ? 'sw state' : 'sw');
    sw.style.background = isState ? STRIP_COLORS[0] : colorOf(r, n);
    const pts = isState ? statesOf(r, n) : pointsOf(r, n);
    const last = pts.length ? ' = ' + (isState ? pts[pts.length - 1][1] : fmt(pts[pts.length - 1][1])) : '';
    const value = el('span', '', n + last);
    legendValues.set(n, value);
    label.append(cb, sw, value);
    const unit = infoOf(r, n).unit;
    if (unit) label.append(el('span', 'unit', unit));
    box.append(label);
  });
  if (!names.length) box.textContent = 'The listing names no model variables.';
}

// Where the plots' time axis lies on the page, for the strips under them.
function plotArea() {
  const p = trendView.panels[0];
  if (!p) return null;
  // uPlot places its plot area itself, in CSS pixels: read where it put
  // it, not the laid-out page.
  const over = p.u.over;
  return {left: parseFloat(over.style.left) || 0, width: parseFloat(over.style.width) || 0,
          lo: p.u.scales.x.min, hi: p.u.scales.x.max};
}

// Text and list variables: bands along the time axis, one per value it
// held, with the value written in it.
function drawStrips(r) {
  const box = $('trend-strips');
  if (!r) {
    box.replaceChildren();
    return;
  }
  let area = plotArea();
  if (!area) {
    const [lo, hi] = trendView.zoom || runRange(r);
    area = {left: 70, width: Math.max(100, (geometry.trendsWidth || 1000) - 80), lo, hi};
  }
  box.replaceChildren();
  const span = area.hi - area.lo || 1;
  const end = r.lastSim ?? area.hi;
  for (const name of r.trendNames || []) {
    if (hiddenTrends.has(name) || !r.states.has(name)) continue;
    const row = el('div', 'strip');
    row.dataset.name = name;
    row.append(el('span', 'strip-name', name));
    row.firstChild.style.width = area.left + 'px';
    const lane = el('div', 'strip-lane');
    lane.style.left = area.left + 'px';
    lane.style.width = area.width + 'px';
    const pts = statesOf(r, name);
    const colors = new Map();
    pts.forEach((p, i) => {
      const from = Math.max(p[0], area.lo), to = Math.min(i + 1 < pts.length ? pts[i + 1][0] : end, area.hi);
      if (!colors.has(p[1])) colors.set(p[1], STRIP_COLORS[colors.size % STRIP_COLORS.length]);
      if (to < from) return;
      const seg = el('span', 'seg', p[1]);
      seg.dataset.from = String(p[0]);
      seg.title = name + ' = ' + p[1] + ' from ' + fmt(p[0]) + ' s';
      seg.style.left = (100 * (from - area.lo) / span) + '%';
      seg.style.width = Math.max(0.2, 100 * (to - from) / span) + '%';
      seg.style.background = colors.get(p[1]);
      lane.append(seg);
    });
    row.append(lane);
    box.append(row);
  }
}

// The reading of every trend at simulation time t (the cursor's), or the
// newest values when there is no cursor.
function readAt(t) {
  trendView.cursorAt = t;
  const r = runs.get(trendView.runId);
  const box = $('trend-reading');
  if (!r || t === null || t === undefined || !isFinite(t)) {
    box.textContent = 'Move over a plot to read every trend at one time; drag to zoom in.';
    delete box.dataset.sim;
    return;
  }
  box.replaceChildren(el('span', 'at', 'at ' + readable(t) + ' s:'));
  box.dataset.sim = String(t);
  for (const name of r.trendNames || []) {
    if (hiddenTrends.has(name)) continue;
    let text = null;
    if (r.states.has(name)) {
      const pts = statesOf(r, name), i = lastAtOrBefore(pts, t);
      if (i >= 0) text = pts[i][1];
    } else if (r.samples.has(name)) {
      const pts = pointsOf(r, name), i = lastAtOrBefore(pts, t);
      if (i >= 0) text = readable(pts[i][1]) + (infoOf(r, name).unit ? ' ' + infoOf(r, name).unit : '');
    }
    if (text === null) continue;
    const item = el('span', 'read');
    item.dataset.name = name;
    item.append(el('b', '', name), document.createTextNode(' ' + text));
    box.append(item);
  }
}

// #cursor=T in the page's address: the cursor stands at T, whatever comes,
// until the mouse moves over a plot.
function readCursorHash() {
  const m = /^#cursor=(-?[0-9]+(?:\.[0-9]+)?)$/.exec(location.hash);
  trendView.pinned = m ? Number(m[1]) : null;
}

function applyCursorHash() {
  const t = trendView.pinned;
  if (t === null) return;
  for (const p of trendView.panels) p.u.setCursor({left: p.u.valToPos(t, 'x'), top: PLOT_HEIGHT / 3}, false);
  trendView.cursorAt = t;
}

// Panning and zooming out: a third of the shown span at a time.
function panTrends(direction) {
  const r = runs.get(trendView.runId);
  if (!r) return;
  const full = runRange(r);
  const [lo, hi] = trendView.zoom || full;
  const span = hi - lo;
  if (direction === 0) {
    const mid = (lo + hi) / 2;
    const next = [mid - span, mid + span];
    setZoom(next[0] <= full[0] && next[1] >= full[1] ? null : next);
    return;
  }
  const shift = direction * span / 3;
  setZoom([lo + shift, hi + shift]);
}

// uPlot's first plot costs much more than the ones after it (its code is
// compiled, its styles and fonts looked up): one is made out of view and
// dropped when the page loads, before any update comes, so that the first
// samples of a run do not wait for that. Its time is the page's work at
// load (data-load in #work mode), not an update's.
function warmPlots() {
  const t0 = performance.now();
  const div = el('div');
  Object.assign(div.style, {position: 'absolute', left: '-10000px', top: '0', width: '600px', visibility: 'hidden'});
  document.body.append(div);
  const u = new uPlot({
    width: 600, height: PLOT_HEIGHT, legend: {show: false}, scales: {x: {time: false}},
    series: [{label: 'sim'}, {label: 'v', stroke: TREND_COLORS[0], width: 1.5, spanGaps: true, points: {show: false}}],
    axes: [{label: 'simulation time, s', labelSize: 18, size: 36}, {label: 'v', labelSize: 18, size: 64}],
    cursor: {y: false, drag: {x: true, y: false, setScale: true}, points: {size: 6}},
  }, [[0, 1, 2], [0, 1, 4]], div);
  u.batch(() => {
    u.setData([[0, 1, 2, 3], [0, 1, 4, 9]], true);
    u.setScale('x', {min: 0, max: 3});
  });
  u.destroy();
  div.remove();
  if (location.hash === '#work') document.body.dataset.load = (performance.now() - t0).toFixed(2);
}

window.addEventListener('DOMContentLoaded', () => {
  warmPlots();
  $('trend-earlier').onclick = () => panTrends(-1);
  $('trend-later').onclick = () => panTrends(1);
  $('trend-out').onclick = () => panTrends(0);
  $('trend-all').onclick = () => setZoom(null);
  readCursorHash();
  window.addEventListener('hashchange', () => { readCursorHash(); queueDraw(); });
});
