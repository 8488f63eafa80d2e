// Run by check_vscode_extension.py with node: loads editors/vscode/extension.js
// with stand-ins for the editor's API ("vscode") and the language client
// library, and records what the extension does with them, as JSON on stdout.
//
//   node vscode_extension_host.js EXTENSION_JS CASE_JSON
//
// CASE_JSON: {"settings": {...}, "workspace": "/path" or null,
//             "startFails": bool, "change": ["vrk.modelFile", ...],
//             "settingsAfter": {...}}
'use strict';

const Module = require('module');
const [extensionPath, caseJson] = process.argv.slice(2);
const testCase = JSON.parse(caseJson);

const record = { read: [], clients: [], errors: [], commands: [], events: [] };
let settings = testCase.settings || {};
let configListener = null;

const vscode = {
  workspace: {
    workspaceFolders: testCase.workspace ? [{ uri: { fsPath: testCase.workspace } }] : undefined,
    getConfiguration(section) {
      return {
        get(key) {
          record.read.push(`${section}.${key}`);
          return settings[`${section}.${key}`];
        },
      };
    },
    onDidChangeConfiguration(listener) {
      configListener = listener;
      return { dispose() {} };
    },
  },
  window: {
    showErrorMessage(message) {
      record.errors.push(message);
    },
  },
  commands: {
    registerCommand(name, handler) {
      record.commands.push(name);
      vscode.commands.handlers[name] = handler;
      return { dispose() {} };
    },
    handlers: {},
  },
};

class LanguageClient {
  constructor(id, name, serverOptions, clientOptions) {
    this.entry = { id, name, serverOptions, clientOptions, started: 0, stopped: 0 };
    record.clients.push(this.entry);
  }
  start() {
    this.entry.started += 1;
    return testCase.startFails ? Promise.reject(new Error('spawn ENOENT')) : Promise.resolve();
  }
  stop() {
    this.entry.stopped += 1;
    return Promise.resolve();
  }
}

const originalLoad = Module._load;
Module._load = function load(request, parent, isMain) {
  if (request === 'vscode') return vscode;
  if (request === 'vscode-languageclient/node') return { LanguageClient };
  return originalLoad.call(this, request, parent, isMain);
};

async function main() {
  const extension = require(extensionPath);
  const context = { subscriptions: [] };
  await extension.activate(context);
  record.events.push('activated');
  record.subscriptions = context.subscriptions.length;

  for (const changed of testCase.change || []) {
    settings = testCase.settingsAfter || settings;
    configListener({ affectsConfiguration: (name) => name === changed || changed.startsWith(name + '.') });
    // The restart runs on promises: let them settle.
    await new Promise((resolve) => setTimeout(resolve, 0));
    record.events.push(`changed ${changed}`);
  }
  if (testCase.restartCommand) {
    await vscode.commands.handlers['vrk.restartChecker']();
    record.events.push('restart command');
  }
  await extension.deactivate();
  record.events.push('deactivated');
  process.stdout.write(JSON.stringify(record));
}

main().catch((err) => {
  process.stdout.write(JSON.stringify({ failed: String(err && err.stack ? err.stack : err) }));
});
