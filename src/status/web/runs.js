// The kept runs as a tree: a run started by another's `execute` statement
// stands under it (vrk-status pairs them, see docs/status-page.md). Unless
// the user picks a run, the page follows the newest run that no kept run
// started: the scenario a person started, not its newest sub-script.
// Every text from a script is put in with textContent.
'use strict';

// The runs in tree order, each with its depth: a parent, then its children
// (oldest first), and theirs.
function runTree() {
  const children = new Map();
  const roots = [];
  for (const r of runs.values()) {
    if (r.parent && runs.has(r.parent) && r.parent !== r.id) {
      if (!children.has(r.parent)) children.set(r.parent, []);
      children.get(r.parent).push(r);
    } else {
      roots.push(r);
    }
  }
  const out = [];
  const seen = new Set();
  const walk = (r, depth) => {
    if (seen.has(r.id)) return;  // a loop would be a fault of the pairing; never twice
    seen.add(r.id);
    out.push([r, depth]);
    for (const c of children.get(r.id) || []) walk(c, depth + 1);
  };
  for (const r of roots) walk(r, 0);
  return out;
}

// The run the page shows when the user has not picked one: the newest root.
function followedRun() {
  let pick = null;
  for (const r of runs.values()) if (!(r.parent && runs.has(r.parent))) pick = r.id;
  return pick;
}

function drawRunButtons() {
  const tree = runTree();
  if (!changed('runs', selected, tree.map(([r, depth]) => [r.id, depth, r.script, r.state, r.parent]))) return;
  const nav = $('runs');
  nav.replaceChildren();
  for (const [r, depth] of tree) {
    const b = el('button', (r.id === selected ? 'selected' : '') + (depth ? ' child' : ''));
    b.dataset.run = String(r.id);
    if (depth) {
      b.dataset.parent = String(r.parent);
      b.dataset.depth = String(Math.min(depth, 4));
      b.title = 'started by an execute statement of run ' + r.parent;
    }
    b.append(el('span', '', r.script || '(no name)'), el('span', 'st', r.state));
    b.onclick = () => { selected = r.id; userPicked = true; queueDraw(); };
    nav.append(b);
  }
}

// The selected run's downloads: the whole run as JSON, its trends as CSV.
function drawExports(r) {
  const parent = r.parent && runs.get(r.parent);
  if (!changed('exports', r.id, parent ? [parent.id, parent.script] : null)) return;
  const box = $('exports');
  box.replaceChildren();
  const link = (file, text) => {
    const a = el('a', 'export', text);
    a.href = 'runs/' + r.id + '/' + file;
    a.setAttribute('download', '');
    return a;
  };
  box.append(el('span', '', 'Download: '), link('export.json', 'the run as JSON'), ' ',
             link('trends.csv', 'its trends as CSV'));
  if (parent) {
    const up = el('button', 'to-parent', 'started by ' + (parent.script || 'run ' + parent.id));
    up.onclick = () => { selected = parent.id; userPicked = true; queueDraw(); };
    box.append(' ', up);
  }
}
