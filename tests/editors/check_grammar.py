#!/usr/bin/env python3
"""Checks the editor support in editors/ against the compiler and the examples.

    check_grammar.py SOURCE_DIR [VIM]

- Every word of the compiler's tables (src/compiler/token.cc) gets its scope
  from the TextMate grammar and its group from the Vim syntax file, so the
  three cannot drift apart.
- A table of snippets is tokenised with the grammar's regular expressions
  (a small TextMate engine on Python's `re`) and chosen tokens are checked
  for their scopes: comments and what they swallow, operators in both
  spellings, model names with `<...>` parts, time constants, texts.
- examples/*.vrk tokenise without an invalid scope and with every line that
  the compiler reads as code outside a comment.
- With Vim (the second argument, or `vim` on PATH), the same words and a few
  snippets are checked with the Vim syntax file in a headless Vim.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
VIM = sys.argv[2] if len(sys.argv) > 2 else shutil.which("vim")

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


# --------------------------------------------------------------------------
# The compiler's word tables.

def compiler_tables():
    text = open(os.path.join(SOURCE, "src/compiler/token.cc"), encoding="utf-8").read()
    tables = {}
    for name in ("statementWords", "operatorWords", "commandWords", "functionNames"):
        m = re.search(r"\b" + name + r"\[[^\]]*\]\s*=\s*\{(.*?)\};", text, re.S)
        if not m:
            fail("token.cc: table %s not found" % name)
            tables[name] = []
            continue
        tables[name] = re.findall(r'"([^"]*)"', m.group(1))
    expected = {"statementWords": 19, "operatorWords": 8, "commandWords": 12, "functionNames": 21}
    for name, n in expected.items():
        if len(tables[name]) != n:
            fail("token.cc: %s has %d words, expected %d" % (name, len(tables[name]), n))
    return tables


# --------------------------------------------------------------------------
# A small TextMate engine: match rules, begin/end rules (with contentName,
# captures and inner patterns), includes of repository entries. Regions are
# carried from line to line; at one position the end pattern wins over inner
# patterns, as in TextMate editors.

class Grammar:
    def __init__(self, path):
        self.data = json.load(open(path, encoding="utf-8"))
        self.repo = self.data.get("repository", {})
        self.scope = self.data["scopeName"]
        self._cache = {}

    def rx(self, pattern):
        r = self._cache.get(pattern)
        if r is None:
            r = self._cache[pattern] = re.compile(pattern)
        return r

    def expand(self, patterns):
        out = []
        for p in patterns:
            if "include" in p:
                inc = p["include"]
                if inc == "$self":
                    out.extend(self.expand(self.data["patterns"]))
                elif inc.startswith("#"):
                    entry = self.repo[inc[1:]]
                    out.extend(self.expand(entry["patterns"]) if "patterns" in entry and "begin" not in entry and "match" not in entry else [entry])
                else:
                    raise ValueError("unsupported include " + inc)
            else:
                out.append(p)
        return out

    def tokenize(self, text):
        """Gives [(token text, [scopes]), ...] per line."""
        stack = []  # open begin/end rules: (rule, scopes inside, end regex)
        lines = []
        for line in text.split("\n"):
            tokens = []
            pos = 0
            guard = 0
            while pos <= len(line):
                guard += 1
                if guard > 10000:
                    raise RuntimeError("grammar loops on line: " + line)
                base = [self.scope] + (stack[-1][1] if stack else [])
                patterns = self.expand(stack[-1][0].get("patterns", []) if stack else self.data["patterns"])
                best = None  # (start, order, match, kind, rule)
                if stack:
                    m = stack[-1][2].search(line, pos)
                    if m:
                        best = (m.start(), -1, m, "end", stack[-1][0])
                for order, rule in enumerate(patterns):
                    pat = rule.get("match") or rule.get("begin")
                    m = self.rx(pat).search(line, pos)
                    if m and (best is None or m.start() < best[0]):
                        best = (m.start(), order, m, "begin" if "begin" in rule else "match", rule)
                if best is None:
                    if pos < len(line):
                        tokens.append((line[pos:], base))
                    break
                start, _, m, kind, rule = best
                if start > pos:
                    tokens.append((line[pos:start], base))
                if kind == "end":
                    outer = [self.scope] + (stack[-2][1] if len(stack) > 1 else [])
                    own = outer + ([rule["name"]] if "name" in rule else [])
                    self.emit(tokens, m, own, rule.get("endCaptures", rule.get("captures", {})))
                    stack.pop()
                elif kind == "match":
                    own = base + ([rule["name"]] if "name" in rule else [])
                    self.emit(tokens, m, own, rule.get("captures", {}))
                else:
                    own = base + ([rule["name"]] if "name" in rule else [])
                    self.emit(tokens, m, own, rule.get("beginCaptures", rule.get("captures", {})))
                    inner = (own + [rule["contentName"]] if "contentName" in rule else own)[1:]
                    stack.append((rule, inner, self.rx(rule["end"])))
                if m.end() == pos and kind != "end":
                    # An empty match must not stop the scan.
                    if pos < len(line):
                        tokens.append((line[pos], base))
                    pos += 1
                    continue
                pos = m.end()
                if pos >= len(line) and kind == "end" and not stack:
                    break
            lines.append([t for t in tokens if t[0] != ""])
        return lines

    @staticmethod
    def emit(tokens, m, scopes, captures):
        if not captures:
            tokens.append((m.group(0), scopes))
            return
        # Captures split the match; text outside every capture keeps the
        # rule's own scopes.
        pos = m.start()
        marks = sorted((m.start(int(k)), m.end(int(k)), c.get("name")) for k, c in captures.items()
                       if k != "0" and m.group(int(k)) is not None and m.start(int(k)) < m.end(int(k)))
        whole = captures.get("0", {}).get("name")
        base = scopes + ([whole] if whole else [])
        for s, e, name in marks:
            if s > pos:
                tokens.append((m.string[pos:s], base))
            tokens.append((m.string[s:e], base + ([name] if name else [])))
            pos = e
        if pos < m.end():
            tokens.append((m.string[pos:m.end()], base))


def scope_of(grammar, text, token, nth=0):
    """The innermost scopes of the nth token equal to `token` in `text`."""
    seen = 0
    for line in grammar.tokenize(text):
        for t, scopes in line:
            if t == token:
                if seen == nth:
                    return scopes
                seen += 1
    return None


# --------------------------------------------------------------------------
# Checks on the TextMate grammar.

# Scope prefix each table gives its words.
WORD_SCOPES = {
    "statementWords": ("keyword.control.", "invalid.illegal.declaration."),
    "operatorWords": ("keyword.operator.",),
    "commandWords": ("support.function.command.",),
    "functionNames": ("support.function.builtin.",),
}


def check_words(grammar, tables):
    for table, words in tables.items():
        for w in words:
            for spelling in (w, w.upper(), w.capitalize()):
                scopes = scope_of(grammar, "x = " + spelling + " ", spelling)
                if scopes is None or not scopes[-1].startswith(WORD_SCOPES[table]):
                    fail("grammar: %s word %r gets %s" % (table, spelling, scopes))
    # Only table words are words: a longer name is a variable.
    for w in ("ending", "atx", "if_", "sin2", "messages", "order"):
        scopes = scope_of(grammar, "x = " + w, w)
        if scopes is None or scopes[-1] != "variable.other.vrk":
            fail("grammar: %r should be a plain variable, gets %s" % (w, scopes))


# (snippet, token, nth occurrence, expected innermost scope prefix)
SNIPPETS = [
    # comments: "//" and "!" both run to the line end
    ("x = 1 // set x", "// set x", 0, "comment.line.double-slash"),
    ("x = 1 // set x", "1", 0, "constant.numeric.integer"),
    ("if (!done)", "!done)", 0, "comment.line.exclamation"),
    ("if (a != b)", "!=", 0, "keyword.operator.comparison"),
    ("if (a ne b)", "ne", 0, "keyword.operator.comparison.word"),
    ("x = 1 !", "!", 0, "comment.line.exclamation"),
    ("x = 1 !\ny = 2", "y", 0, "variable.other"),
    ("x = a / b", "/", 0, "keyword.operator.arithmetic"),
    ("x = a // b", "b", 0, "comment.line.double-slash"),
    # a backslash before the line end carries the comment to the next line
    ("// note \\\nx = 1", "x = 1", 0, "comment.line.double-slash"),
    ("! note \\\nx = 1", "x = 1", 0, "comment.line.exclamation"),
    ("// note\nx = 1", "x", 0, "variable.other"),
    ("x = 1 + \\\n  2", "\\", 0, "punctuation.separator.continuation"),
    # texts: no escapes, comment characters inside are text
    ('message("a // b ! c")', "a // b ! c", 0, "string.quoted.double"),
    ('message("a") // c', "// c", 0, "comment.line.double-slash"),
    ('message("open\nx = 1', "x", 0, "variable.other"),
    # model names, sender tags, <...> parts
    ("{tank.level} = 5", "tank.level", 0, "variable.other.model"),
    ("{ABC|x.y} = 5", "ABC", 0, "entity.name.tag.sender"),
    ("{ABC|x.y} = 5", "x.y", 0, "variable.other.model"),
    ("{pump<i>.speed} = 5", "i", 0, "variable.other"),
    ("{pump<i>.speed} = 5", "<", 0, "punctuation.section.interpolation.begin"),
    ("{pump<i>.speed} = 5", ".speed", 0, "variable.other.model"),
    ("{a // b} = 1", "a // b", 0, "variable.other.model"),
    ("{a ! b} = 1", "a ! b", 0, "variable.other.model"),
    # time constants, also with units, day words and across lines
    ("wait([1:30])", "1:30", 0, "constant.numeric.time"),
    ("at ([1.5 h])", "h", 0, "keyword.other.unit.time"),
    ("at ([1.5h])", "h", 0, "keyword.other.unit.time"),
    ("at ([Mon 08:00:00])", "Mon", 0, "keyword.other.unit.time"),
    ("at ([24-12-2005 12:00:00])", "24-12-2005 12:00:00", 0, "constant.numeric.time"),
    ("at ([1:\n30])", "30", 0, "constant.numeric.time"),
    ("wait([1 // x])", "1 // x", 0, "constant.numeric.time"),
    # numbers
    ("x = 5", "5", 0, "constant.numeric.integer"),
    ("x = 2.5", "2.5", 0, "constant.numeric.float"),
    ("x = .5", ".5", 0, "constant.numeric.float"),
    ("x = 2.", "2.", 0, "constant.numeric.float"),
    ("x = 1e3", "1e3", 0, "constant.numeric.float"),
    ("x = 1e-3", "1e-3", 0, "constant.numeric.float"),
    ("x = 1e5-2", "-", 0, "keyword.operator.arithmetic"),
    ("x = 1e5-2", "2", 0, "constant.numeric.integer"),
    ("x = tank_1", "tank_1", 0, "variable.other"),
    # operators in both spellings
    ("x = a == b", "==", 0, "keyword.operator.comparison"),
    ("x = a eq b", "eq", 0, "keyword.operator.comparison.word"),
    ("x = a <= b", "<=", 0, "keyword.operator.comparison"),
    ("x = a >= b", ">=", 0, "keyword.operator.comparison"),
    ("x = a < b", "<", 0, "keyword.operator.comparison"),
    ("x = a > b", ">", 0, "keyword.operator.comparison"),
    ("x = a && b", "&&", 0, "keyword.operator.logical"),
    ("x = a || b", "||", 0, "keyword.operator.logical"),
    ("x = a AND b", "AND", 0, "keyword.operator.logical.word"),
    ("x = a or b", "or", 0, "keyword.operator.logical.word"),
    ("x = a ^ b", "^", 0, "keyword.operator.arithmetic"),
    ("x = a * b", "*", 0, "keyword.operator.arithmetic"),
    ("x = a", "=", 0, "keyword.operator.assignment"),
    ("x = a & b", "&", 0, "invalid.illegal.character"),
    ("x = a | b", "|", 0, "invalid.illegal.character"),
    ("x = 1; y = 2", ";", 0, "invalid.illegal.character"),
    ("x = 1 # c", "#", 0, "invalid.illegal.character"),
    # words the interpreter fills in, jumps, tags, declarations
    ("x = time", "time", 0, "variable.language"),
    ("x = STATUS", "STATUS", 0, "variable.language"),
    ("goto done", "done", 0, "entity.name.label"),
    ("LABEL done", "LABEL", 0, "keyword.control"),
    ("$startup x = 1", "$startup", 0, "entity.name.label.dollar"),
    ("integer i", "integer", 0, "invalid.illegal.declaration"),
    ("x = sin x", "sin", 0, "support.function.builtin"),
    ("x = log10(2)", "log10", 0, "support.function.builtin"),
    ("x = atan2(1, 0)", ",", 0, "punctuation.separator.comma"),
    ("ramp({v}, 1, 2, 3)", "ramp", 0, "support.function.command"),
]


def char_scopes(grammar, text):
    """The scopes of every character of `text`, line ends included."""
    out = []
    for line in grammar.tokenize(text):
        for t, scopes in line:
            out.extend([scopes] * len(t))
        out.append([])
    return out


def check_snippets(grammar):
    for snippet, token, nth, expected in SNIPPETS:
        start = -1
        for _ in range(nth + 1):
            start = snippet.find(token, start + 1)
        if start < 0:
            fail("table: %r is not in %r" % (token, snippet))
            continue
        chars = char_scopes(grammar, snippet)
        for i in range(start, start + len(token)):
            if snippet[i] == "\n":
                continue
            if not any(s.startswith(expected) for s in chars[i]):
                fail("grammar: %r: %r at %d is %s, expected %s" % (snippet, snippet[i], i, chars[i], expected))
                break


def check_examples(grammar):
    paths = sorted(os.path.join(SOURCE, "examples", f) for f in os.listdir(os.path.join(SOURCE, "examples"))
                   if f.endswith(".vrk"))
    if not paths:
        fail("no examples/*.vrk found")
    for path in paths:
        text = open(path, encoding="utf-8").read()
        lines = grammar.tokenize(text)
        for number, (source, tokens) in enumerate(zip(text.split("\n"), lines), 1):
            for t, scopes in tokens:
                if any(s.startswith("invalid") for s in scopes):
                    fail("%s:%d: %r is %s" % (os.path.basename(path), number, t, scopes[-1]))
            # A line that starts with a statement word or a command is code,
            # and its first word must be highlighted as such.
            stripped = source.lstrip()
            first = re.match(r"[A-Za-z_]\w*", stripped)
            code = [t for t, s in tokens if t.strip() and not any(x.startswith("comment") for x in s)]
            if stripped.startswith("//") and code:
                fail("%s:%d: comment line has code tokens %s" % (os.path.basename(path), number, code))
            if first and code and code[0] != first.group(0):
                fail("%s:%d: first token %r, expected %r" % (os.path.basename(path), number, code[0], first.group(0)))
        print("ok: %s tokenised (%d lines)" % (os.path.relpath(path, SOURCE), len(lines)))


def check_schedule_grammar(path):
    grammar = Grammar(path)
    sample = ('at    10:00        {TI101}  set   5\n'
              'ditto -            {TI102}  ramp  10  0:30  1:00\n'
              'now   0            X        set   1\n'
              'when  "{T1} > 80"  {FV1}    set   0\n'
              'at "Mon\n08:00:00" {a} set 1\n')
    cases = [("at", 0, "keyword.control.vrf"), ("ditto", 0, "keyword.control.vrf"),
             ("now", 0, "keyword.control.vrf"), ("when", 0, "keyword.control.vrf"),
             ("set", 0, "keyword.other.set.vrf"), ("ramp", 0, "keyword.other.ramp.vrf"),
             ("10:00", 0, "constant.numeric.vrf"), ("0:30", 0, "constant.numeric.vrf"),
             ("TI101", 0, "variable.other.model.vrf"), ("X", 0, "variable.other.vrf"),
             ("{T1} > 80", 0, "string.quoted.double.vrf"), ("08:00:00", 0, "string.quoted.double.vrf"),
             ("-", 0, "comment.placeholder.vrf")]
    for token, nth, expected in cases:
        scopes = scope_of(grammar, sample, token, nth)
        if scopes is None or scopes[-1] != expected:
            fail("vrf grammar: %r is %s, expected %s" % (token, scopes, expected))
    # Time words are lower case only: "At" is an error in a schedule file.
    scopes = scope_of(grammar, "At 10:00 {a} set 1", "At")
    if scopes is None or scopes[-1].startswith("keyword"):
        fail("vrf grammar: 'At' must not be a time word, gets %s" % scopes)


def check_packaging():
    pkg = json.load(open(os.path.join(SOURCE, "editors/vscode/package.json"), encoding="utf-8"))
    langs = {l["id"]: l for l in pkg["contributes"]["languages"]}
    grams = {g["language"]: g for g in pkg["contributes"]["grammars"]}
    for lang, ext, scope, file in (("vrk", ".vrk", "source.vrk", "vrk.tmLanguage.json"),
                                   ("vrf", ".vrf", "source.vrf", "vrf.tmLanguage.json")):
        if ext not in langs.get(lang, {}).get("extensions", []):
            fail("package.json: language %s does not claim %s" % (lang, ext))
        g = grams.get(lang)
        if not g or g["scopeName"] != scope or os.path.basename(g["path"]) != file:
            fail("package.json: grammar of %s is %s" % (lang, g))
        if not os.path.exists(os.path.join(SOURCE, "editors", file)):
            fail("editors/%s missing" % file)
        data = json.load(open(os.path.join(SOURCE, "editors", file), encoding="utf-8"))
        if data["scopeName"] != scope:
            fail("editors/%s has scope %s" % (file, data["scopeName"]))


# --------------------------------------------------------------------------
# The Vim syntax file, in a headless Vim.

VIM_GROUPS = {
    "statementWords": ("vrkConditional", "vrkRepeat", "vrkTimed", "vrkStatement", "vrkJump", "vrkDeclaration"),
    "operatorWords": ("vrkOperatorWord",),
    "commandWords": ("vrkCommand",),
    "functionNames": ("vrkFunction",),
}

# (line, column from 1, expected group) in VIM_TEXT
VIM_TEXT = [
    "x = 1 // c",
    "if (!done)",
    "if (a != b)",
    "{ABC|pump<i>.speed} = 2.5",
    "wait([1:30])",
    'message("a // b")',
    "// c \\",
    "x = 1",
    "x = a & b",
    "$tag y = time",
    "goto done",
]
VIM_CASES = [
    (1, 7, "vrkComment"), (1, 5, "vrkInteger"), (2, 5, "vrkComment"), (3, 7, "vrkOperator"),
    (4, 2, "vrkSenderTag"), (4, 10, "vrkNamePart"), (4, 14, "vrkModelName"), (4, 1, "vrkModelBrace"),
    (4, 23, "vrkReal"), (5, 7, "vrkTime"), (5, 1, "vrkCommand"), (6, 12, "vrkText"), (7, 1, "vrkComment"),
    (8, 1, "vrkComment"), (9, 7, "vrkBadChar"), (10, 1, "vrkDollarName"), (10, 10, "vrkBuiltinVar"),
    (11, 6, "vrkLabelName"),
]


def vim_groups(syntax_file_type, text, positions):
    """The syntax group at each (line, col) of `text` in a headless Vim."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe." + syntax_file_type)
        out = os.path.join(tmp, "out.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        script = os.path.join(tmp, "probe.vim")
        with open(script, "w", encoding="utf-8") as f:
            f.write("set rtp^=%s\nfiletype on\nsyntax on\nedit %s\n" % (os.path.join(SOURCE, "editors/vim"), src))
            f.write("let g:out = [&filetype]\n")
            for line, col in positions:
                f.write("call add(g:out, synIDattr(synID(%d, %d, 1), 'name'))\n" % (line, col))
            f.write("call writefile(g:out, '%s')\nqa!\n" % out)
        subprocess.run([VIM, "-Nu", "NONE", "-i", "NONE", "-es", "-S", script], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if not os.path.exists(out):
            fail("vim: no output for " + src)
            return None, []
        result = open(out, encoding="utf-8").read().split("\n")
        return result[0], result[1:1 + len(positions)]


def check_vim(tables):
    syntax = open(os.path.join(SOURCE, "editors/vim/syntax/vrk.vim"), encoding="utf-8").read()
    # Static check, also without Vim: every table word is a keyword of the
    # right group in the syntax file.
    declared = {}
    for group, words in re.findall(r"^syn keyword\s+(\w+)\s+(.*)$", syntax, re.M):
        for w in words.split():
            if "=" not in w and w != "contained":
                declared.setdefault(w.lower(), set()).add(group)
    for table, words in tables.items():
        for w in words:
            if not declared.get(w, set()) & set(VIM_GROUPS[table]):
                fail("vrk.vim: %s word %r is in %s" % (table, w, declared.get(w)))
    if not VIM:
        print("skip: no vim, the Vim file was checked statically only")
        return
    words = [(t, w) for t, ws in tables.items() for w in ws]
    text = "\n".join("x = " + w.upper() for _, w in words) + "\n"
    ft, got = vim_groups("vrk", text, [(i + 1, 5) for i in range(len(words))])
    if ft != "vrk":
        fail("vim: *.vrk has filetype %r" % ft)
    for (table, w), group in zip(words, got):
        if group not in VIM_GROUPS[table]:
            fail("vim: %s word %r is in group %r" % (table, w.upper(), group))
    _, got = vim_groups("vrk", "\n".join(VIM_TEXT) + "\n", [(l, c) for l, c, _ in VIM_CASES])
    for (line, col, expected), group in zip(VIM_CASES, got):
        if group != expected:
            fail("vim: %r column %d is %r, expected %r" % (VIM_TEXT[line - 1], col, group, expected))
    ft, got = vim_groups("vrf", 'at 10:00 {TI101} set 5\nwhen "{T1} > 80" X ramp 1 0:30 1:00\n',
                         [(1, 1), (1, 4), (1, 10), (1, 18), (2, 7), (2, 22)])
    if ft != "vrf":
        fail("vim: *.vrf has filetype %r" % ft)
    expected = ["vrfTimeWord", "vrfNumber", "vrfModelName", "vrfAction", "vrfQuoted", "vrfAction"]
    if got != expected:
        fail("vim: schedule file groups %s, expected %s" % (got, expected))
    print("ok: vim syntax checked in %s" % VIM)


def main():
    tables = compiler_tables()
    grammar = Grammar(os.path.join(SOURCE, "editors/vrk.tmLanguage.json"))
    # The word lists must be disjoint, as the grammar gives each one scope.
    seen = {}
    for table, words in tables.items():
        for w in words:
            if w in seen:
                fail("token.cc: %r is in %s and %s" % (w, seen[w], table))
            seen[w] = table
    check_words(grammar, tables)
    check_snippets(grammar)
    check_examples(grammar)
    check_schedule_grammar(os.path.join(SOURCE, "editors/vrf.tmLanguage.json"))
    check_packaging()
    check_vim(tables)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok: %d words, %d snippets" % (sum(len(w) for w in tables.values()), len(SNIPPETS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
