// The operator panel: shown only when vrk-status runs as the operator
// station (--operator). It asks for the token once; the server then keeps
// the login in a cookie this script cannot read. Every text from a script,
// a run or the checker is put in with textContent, never as markup.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const OPS = {205: 'message', 203: 'action'};
  let runId = null;       // the run shown
  let polling = null;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function say(text) { $('op-notice').textContent = text || ''; }

  async function call(method, path, body) {
    const init = {method, credentials: 'same-origin', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    return {status: res.status, data};
  }

  function showLogin(on) {
    $('op-login').hidden = !on;
    $('op-work').hidden = on;
  }

  async function loadScripts() {
    const r = await call('GET', '/api/scripts');
    if (r.status === 404) return false;  // not an operator station
    $('op-panel').hidden = false;
    if (r.status === 401) { showLogin(true); return true; }
    showLogin(false);
    const sel = $('op-scripts');
    sel.replaceChildren();
    for (const name of (r.data && r.data.scripts) || []) sel.append(el('option', '', name));
    startPolling();
    return true;
  }

  async function login(ev) {
    ev.preventDefault();
    const token = $('op-token').value;
    $('op-token').value = '';
    const r = await call('POST', '/api/login', {token});
    if (r.status !== 204) { say('wrong token'); return; }
    say('');
    await loadScripts();
  }

  async function check() {
    const script = $('op-scripts').value;
    if (!script) return;
    const r = await call('POST', '/api/check', {script});
    const box = $('op-listing');
    box.replaceChildren();
    if (r.status !== 200) { say((r.data && r.data.error) || 'check failed'); return; }
    const byLine = new Map();
    for (const d of r.data.diagnostics) {
      if (!byLine.has(d.line)) byLine.set(d.line, []);
      byLine.get(d.line).push(d);
    }
    $('op-check-head').textContent = r.data.diagnostics.length === 0
      ? script + ': no findings' : script + ': ' + r.data.diagnostics.length + ' finding(s)';
    r.data.listing.forEach((text, i) => {
      const row = el('div', 'op-line');
      row.append(el('span', 'no', String(i + 1)), el('span', 'tx', text));
      box.append(row);
      for (const d of byLine.get(i + 1) || []) {
        row.classList.add('op-' + d.severity);
        box.append(el('div', 'op-diag op-' + d.severity, d.severity + ': ' + d.message +
                      (d.hint ? ' (' + d.hint + ')' : '')));
      }
    });
  }

  async function start() {
    const script = $('op-scripts').value;
    if (!script) return;
    const r = await call('POST', '/api/runs', {script});
    if (r.status !== 201) { say((r.data && r.data.error) || 'not started'); return; }
    say('');
    runId = r.data.run;
    await poll();
  }

  async function stop() {
    if (runId === null) return;
    const r = await call('POST', '/api/runs/' + runId + '/stop');
    if (r.status !== 202) say((r.data && r.data.error) || 'not stopped');
    await poll();
  }

  function drawRuns(list) {
    const nav = $('op-runs');
    nav.replaceChildren();
    for (const run of list) {
      const b = el('button', run.id === runId ? 'selected' : '', '#' + run.id + ' ' + run.script);
      b.append(el('span', 'st', run.state));
      b.addEventListener('click', () => { runId = run.id; poll(); });
      nav.append(b);
    }
  }

  function drawRun(run) {
    $('op-run').hidden = false;
    $('op-run-title').textContent = '#' + run.id + ' ' + run.script;
    $('op-run-state').textContent = run.state;
    $('op-exit').textContent = run.exitCode === null ? '-' : String(run.exitCode);
    $('op-reason').textContent = run.reason || '';
    $('op-stop').disabled = run.state === 'ended';
    const st = $('op-station');
    st.replaceChildren();
    for (const m of run.station) {
      const row = el('div', 'op-st op-' + (OPS[m.op] || 'other'));
      row.append(el('span', 'op-kind', OPS[m.op] || String(m.op)), el('span', 'tx', m.text));
      st.append(row);
    }
    $('op-output').textContent = run.output;
  }

  async function poll() {
    const list = await call('GET', '/api/runs');
    if (list.status === 401) { showLogin(true); return; }
    if (list.status !== 200) return;
    const runs = list.data.runs;
    if (runId === null && runs.length) runId = runs[runs.length - 1].id;
    drawRuns(runs);
    if (runId === null) return;
    const r = await call('GET', '/api/runs/' + runId);
    if (r.status === 200) drawRun(r.data);
  }

  function startPolling() {
    if (polling) return;
    polling = setInterval(poll, 1000);
    poll();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('op-login').addEventListener('submit', login);
    $('op-check').addEventListener('click', check);
    $('op-start').addEventListener('click', start);
    $('op-stop').addEventListener('click', stop);
    loadScripts();
  });
})();
