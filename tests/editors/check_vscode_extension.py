#!/usr/bin/env python3
"""The VS Code extension in editors/vscode, without npm or the editor.

    check_vscode_extension.py SOURCE_DIR [--vsix FILE]

Checks that the manifest holds together as vsce and the editor read it: the
main file, activation on every language it contributes, every file it names
staged by editors/CMakeLists.txt for the .vsix, the lock file pinning exactly
what package.json asks for (with integrity hashes), the extension's version
the project's, and the language client's required editor version within the
extension's own. Then, where node is installed, extension.js runs with
stand-ins for the editor's API and the client library
(vscode_extension_host.js): the server's command line for a table of
settings, every setting it reads declared and every declared one read, a
restart when a setting of the server changes (not on others), the restart
command, an error shown when the checker cannot be started, and the client
stopped on deactivation.

With --vsix (a build with -DVRK_VSIX=ON, ctest editors.vsix), the package
itself: every file the manifest names is in it, and the language client
library resolves from the unpacked extension, as the editor loads it.

Exit 0 when all holds, 1 with the differences. Without node the second part
is skipped, saying so.
"""

import json
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

failures = []


def check(ok: bool, what: str) -> None:
    if not ok:
        failures.append(what)


def lower_bound(version_range: str) -> tuple:
    """(1, 82, 0) for "^1.82.0" or ">=1.82.0"."""
    m = re.match(r"^[\^~>=]*\s*(\d+)\.(\d+)\.(\d+)$", version_range.strip())
    return tuple(int(x) for x in m.groups()) if m else None


def check_manifest(source: Path) -> dict:
    ext = source / "editors" / "vscode"
    pkg = json.loads((ext / "package.json").read_text())
    lock = json.loads((ext / "package-lock.json").read_text())
    staged = (source / "editors" / "CMakeLists.txt").read_text()

    main = pkg.get("main", "")
    check(bool(main) and (ext / main).is_file(), f"main {main!r} is not a file in editors/vscode")
    check(Path(main).name in staged, f"editors/CMakeLists.txt does not stage the main file {main}")

    languages = [lang["id"] for lang in pkg["contributes"]["languages"]]
    check(sorted(pkg.get("activationEvents", [])) == sorted(f"onLanguage:{i}" for i in languages),
          f"activationEvents {pkg.get('activationEvents')} are not onLanguage for {languages}")

    # Every file the manifest names is in the .vsix: in the stage list, and
    # in the source tree where the stage list takes it from.
    named = [lang["configuration"] for lang in pkg["contributes"]["languages"] if "configuration" in lang]
    named += [g["path"] for g in pkg["contributes"]["grammars"]]
    for rel in named:
        name = Path(rel).name
        check(name in staged, f"{rel} is named in package.json but not staged by editors/CMakeLists.txt")
        check((ext / name).is_file() or (source / "editors" / name).is_file(),
              f"{rel} is named in package.json but is neither in editors/vscode nor in editors/")

    version = re.search(r"project\(vrk VERSION (\S+)", (source / "CMakeLists.txt").read_text()).group(1)
    check(pkg["version"] == version, f"the extension's version {pkg['version']} is not the project's {version}")

    # The lock file is the one npm ci installs from: it must match the
    # manifest exactly, or npm ci refuses to run.
    root = lock.get("packages", {}).get("", {})
    check(lock.get("lockfileVersion", 0) >= 2, "package-lock.json is older than lockfileVersion 2")
    check(lock.get("name") == pkg["name"] and lock.get("version") == pkg["version"],
          "package-lock.json's name and version are not package.json's (run npm install --package-lock-only)")
    for key in ("dependencies", "devDependencies"):
        check(root.get(key, {}) == pkg.get(key, {}),
              f"package-lock.json's {key} {root.get(key)} are not package.json's {pkg.get(key)}")
        for name, version_range in pkg.get(key, {}).items():
            check(re.fullmatch(r"\d+\.\d+\.\d+", version_range) is not None,
                  f"{name} is asked for as {version_range!r}, not pinned to one version")
    for path, entry in lock.get("packages", {}).items():
        if path and not entry.get("link"):
            check("integrity" in entry, f"package-lock.json has no integrity hash for {path}")

    client = lock["packages"].get("node_modules/vscode-languageclient", {})
    need = lower_bound(client.get("engines", {}).get("vscode", ""))
    have = lower_bound(pkg["engines"]["vscode"])
    check(need is not None and have is not None and have >= need,
          f"engines.vscode {pkg['engines']['vscode']} is below what vscode-languageclient "
          f"{client.get('version')} needs ({client.get('engines', {}).get('vscode')})")

    # In a workspace that is not trusted its settings must not choose the
    # program that runs.
    untrusted = pkg.get("capabilities", {}).get("untrustedWorkspaces", {})
    check("vrk.checker.path" in untrusted.get("restrictedConfigurations", []),
          "vrk.checker.path is not restricted in untrusted workspaces")
    return pkg


# (name, case for the host, expected server command line of the first client)
CASES = [
    ("defaults", {"settings": {}, "workspace": "/ws"},
     {"command": "vrk-check", "args": ["--lsp"], "options": {"cwd": "/ws"}}),
    ("every setting, a model relative to the workspace",
     {"settings": {"vrk.checker.path": "/opt/vrk/bin/vrk-check", "vrk.modelFile": "models/plant.toml",
                   "vrk.checker.strict": True}, "workspace": "/ws"},
     {"command": "/opt/vrk/bin/vrk-check", "args": ["--lsp", "--model", "/ws/models/plant.toml", "--strict"],
      "options": {"cwd": "/ws"}}),
    ("a model path with spaces and shell characters is one argument",
     {"settings": {"vrk.modelFile": "/etc/simrig/my plant; rm -rf x.toml"}, "workspace": None},
     {"command": "vrk-check", "args": ["--lsp", "--model", "/etc/simrig/my plant; rm -rf x.toml"],
      "options": {}}),
    ("blank settings are the defaults",
     {"settings": {"vrk.checker.path": "  ", "vrk.modelFile": " "}, "workspace": "/ws"},
     {"command": "vrk-check", "args": ["--lsp"], "options": {"cwd": "/ws"}}),
]


def run_host(node: str, source: Path, case: dict) -> dict:
    host = source / "tests" / "editors" / "vscode_extension_host.js"
    extension = source / "editors" / "vscode" / "extension.js"
    run = subprocess.run([node, str(host), str(extension), json.dumps(case)],
                         capture_output=True, text=True, timeout=60)
    try:
        record = json.loads(run.stdout)
    except json.JSONDecodeError:
        return {"failed": f"exit {run.returncode}: {run.stdout}{run.stderr}"}
    return record


def check_behaviour(node: str, source: Path, pkg: dict) -> None:
    declared = set(pkg["contributes"]["configuration"]["properties"])
    read = set()
    for name, case, want in CASES:
        record = run_host(node, source, case)
        if "failed" in record:
            failures.append(f"{name}: the extension failed: {record['failed']}")
            continue
        read.update(record["read"])
        check(len(record["clients"]) == 1, f"{name}: {len(record['clients'])} clients made, expected 1")
        if not record["clients"]:
            continue
        c = record["clients"][0]
        check(c["serverOptions"]["run"] == want and c["serverOptions"]["debug"] == want,
              f"{name}: server {c['serverOptions']}, expected {want} for run and debug")
        check(c["id"] == "vrk", f"{name}: client id {c['id']!r}: the trace setting vrk.trace.server needs 'vrk'")
        languages = sorted({s["language"] for s in c["clientOptions"]["documentSelector"]})
        check(languages == ["vrf", "vrk"], f"{name}: the client serves {languages}, expected vrf and vrk")
        check(c["started"] == 1 and c["stopped"] == 1,
              f"{name}: started {c['started']} and stopped {c['stopped']} times, expected once each")
        check(record["errors"] == [], f"{name}: errors shown: {record['errors']}")
        check(record["commands"] == ["vrk.restartChecker"] and record["subscriptions"] == 2,
              f"{name}: commands {record['commands']}, {record['subscriptions']} subscriptions")

    undeclared = read - declared
    check(not undeclared, f"extension.js reads settings that package.json does not declare: {sorted(undeclared)}")
    # The trace level is read by the client library itself.
    unread = declared - read - {"vrk.trace.server"}
    check(not unread, f"package.json declares settings that extension.js never reads: {sorted(unread)}")
    commands = {c["command"] for c in pkg["contributes"].get("commands", [])}
    check(commands == {"vrk.restartChecker"}, f"package.json's commands {commands}")

    # A changed model file: the old server stopped, a new one with it.
    record = run_host(node, source, {"settings": {}, "workspace": "/ws",
                                     "change": ["vrk.modelFile"],
                                     "settingsAfter": {"vrk.modelFile": "/m/plant.toml"}})
    clients = record.get("clients", [])
    check(len(clients) == 2 and clients[0]["stopped"] == 1 and
          clients[1]["serverOptions"]["run"]["args"] == ["--lsp", "--model", "/m/plant.toml"] and
          clients[1]["started"] == 1,
          f"a changed vrk.modelFile did not restart the server with it: {record}")
    # Other settings leave it running.
    record = run_host(node, source, {"settings": {}, "workspace": "/ws", "change": ["editor.fontSize"]})
    check(len(record.get("clients", [])) == 1 and record["clients"][0]["stopped"] == 1,
          f"a change of an unrelated setting restarted the server: {record}")
    # The restart command.
    record = run_host(node, source, {"settings": {}, "workspace": "/ws", "restartCommand": True})
    check(len(record.get("clients", [])) == 2, f"vrk.restartChecker did not start a new server: {record}")
    # A checker that cannot be started: one message that names the settings.
    record = run_host(node, source, {"settings": {"vrk.checker.path": "/nowhere/vrk-check"},
                                     "workspace": "/ws", "startFails": True})
    errors = record.get("errors", [])
    check(len(errors) == 1 and "/nowhere/vrk-check" in errors[0] and "vrk.checker.path" in errors[0],
          f"a checker that cannot start: errors shown {errors}")


def check_vsix(node: str, vsix: Path) -> None:
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(vsix) as z:
        z.extractall(tmp)
        ext = Path(tmp) / "extension"
        pkg = json.loads((ext / "package.json").read_text())
        named = [pkg["main"]] + [g["path"] for g in pkg["contributes"]["grammars"]]
        named += [lang["configuration"] for lang in pkg["contributes"]["languages"] if "configuration" in lang]
        for rel in named:
            check((ext / rel).is_file(), f"{vsix.name} has no {rel}, which its package.json names")
        for dep in pkg.get("dependencies", {}):
            check((ext / "node_modules" / dep / "package.json").is_file(),
                  f"{vsix.name} lacks its run-time dependency {dep}")
        if node:
            run = subprocess.run([node, "-e", "console.log(require.resolve(process.argv[1] + '/node', "
                                  "{paths: [process.argv[2]]}))", "vscode-languageclient", str(ext)],
                                 capture_output=True, text=True, timeout=60)
            check(run.returncode == 0 and run.stdout.startswith(str(ext)),
                  f"vscode-languageclient/node does not resolve inside the unpacked {vsix.name}: {run.stderr}")


def main() -> int:
    source = Path(sys.argv[1]).resolve()
    pkg = check_manifest(source)
    node = shutil.which("node") or shutil.which("nodejs")
    if node:
        check_behaviour(node, source, pkg)
    if len(sys.argv) > 3 and sys.argv[2] == "--vsix":
        check_vsix(node, Path(sys.argv[3]))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: the VS Code extension's manifest" + (" and its behaviour" if node else
          "; its behaviour not checked: node is not installed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
