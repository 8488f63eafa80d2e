// VRK for VS Code: the grammars come from package.json; this file starts
// `vrk-check --lsp` as the language server of .vrk and .vrf documents, so the
// checker's findings show as the author types.
'use strict';

const path = require('path');
const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

// The settings this extension reads, all under "vrk." (declared in
// package.json's contributes.configuration).
const kSection = 'vrk';
const kCheckerPath = 'checker.path';
const kCheckerStrict = 'checker.strict';
const kModelFile = 'modelFile';

let client;

/// The command line of the server: the checker from `vrk.checker.path`
/// (a name looked up on PATH, or a path), `--model` with `vrk.modelFile`
/// (relative to the first workspace folder) when one is set, `--strict`
/// with `vrk.checker.strict`. Run without a shell, so no setting is ever read
/// as shell syntax.
function serverCommand(config, workspaceFolder) {
  const command = (config.get(kCheckerPath) || '').trim() || 'vrk-check';
  const args = ['--lsp'];
  let model = (config.get(kModelFile) || '').trim();
  if (model) {
    if (!path.isAbsolute(model) && workspaceFolder) model = path.join(workspaceFolder, model);
    args.push('--model', model);
  }
  if (config.get(kCheckerStrict)) args.push('--strict');
  return { command, args };
}

function firstWorkspaceFolder() {
  const folders = vscode.workspace.workspaceFolders;
  return folders && folders.length > 0 ? folders[0].uri.fsPath : undefined;
}

function startClient() {
  const folder = firstWorkspaceFolder();
  const { command, args } = serverCommand(vscode.workspace.getConfiguration(kSection), folder);
  const executable = { command, args, options: folder ? { cwd: folder } : {} };
  const serverOptions = { run: executable, debug: executable };
  const clientOptions = {
    documentSelector: [
      { scheme: 'file', language: 'vrk' },
      { scheme: 'untitled', language: 'vrk' },
      { scheme: 'file', language: 'vrf' },
    ],
  };
  // The id "vrk" makes the client read its trace level from vrk.trace.server.
  client = new LanguageClient('vrk', 'vrk-check', serverOptions, clientOptions);
  // A checker that cannot be started (not on PATH, a wrong path, a model
  // file it cannot read) is shown by the client in its output channel; the
  // message here says which setting to look at.
  return client.start().catch((err) => {
    vscode.window.showErrorMessage(
      `vrk-check could not be started as "${command}" (${err && err.message ? err.message : err}); ` +
        'check the settings vrk.checker.path and vrk.modelFile');
  });
}

async function stopClient() {
  if (!client) return;
  const running = client;
  client = undefined;
  try {
    await running.stop();
  } catch (err) {
    // A server that never started cannot be stopped; there is nothing left to end.
  }
}

async function restartClient() {
  await stopClient();
  await startClient();
}

function activate(context) {
  context.subscriptions.push(
    vscode.commands.registerCommand('vrk.restartChecker', restartClient),
    // vrk-check reads its model file once, at start: a changed setting (or a
    // changed model file, with the command above) needs a new server.
    vscode.workspace.onDidChangeConfiguration((event) => {
      if (
        event.affectsConfiguration(`${kSection}.${kCheckerPath}`) ||
        event.affectsConfiguration(`${kSection}.${kCheckerStrict}`) ||
        event.affectsConfiguration(`${kSection}.${kModelFile}`)
      ) {
        restartClient();
      }
    })
  );
  return startClient();
}

function deactivate() {
  return stopClient();
}

module.exports = { activate, deactivate, serverCommand };
