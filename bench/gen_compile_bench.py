#!/usr/bin/env python3
"""Writes a large VRK script and a Lua 5.4 program of the same shape.

The compile benchmark runs `vrk -parse` on the script and `luac5.4 -p` on the
Lua program. Both are built statement by statement from one random stream, so
every VRK line has exactly one Lua counterpart: blocks become if/while/for,
timed blocks become calls with a function argument, commands become function
calls, model variables become lookups in a table `m`, time constants become
their value in seconds, goto/label become goto/::label::, comments stay
comments and continued lines stay continued. The Lua program is also cut into
functions of 5,000 lines (two more lines each), because Lua limits the locals
and labels of one function. The output is the same for the same seed and line
count.

    gen_compile_bench.py OUTDIR [--lines N] [--seed S]

writes OUTDIR/bench.vrk and OUTDIR/bench.lua (N lines each, default
1,000,000).
"""

import argparse
import os
import random
import sys

# Script variables: no word of either language (no command, function,
# operator or statement word of VRK, no Lua keyword).
VARIABLES = [f"x{i}" for i in range(40)] + [
    "level", "flow", "total", "rate", "setpoint", "temp", "pressure", "step",
    "ok", "count", "alarm_on", "target", "offset", "gain", "delta", "phase",
    "n_trips", "valve_cmd", "hold", "retry",
]

PLANTS = ["U1", "U2", "U3", "FEED", "REACT", "SEP", "UTIL"]
TAGS = ["TI", "PI", "FI", "LI", "FIC", "LIC", "PIC", "TIC", "XV", "HV", "P", "K"]
FIELDS = ["PV", "SP", "OP", "MODE", "HI", "LO"]

MESSAGES = [
    "Starting feed", "Level high", "Heating up", "Pump started", "Valve closed",
    "Step done", "Waiting for steady state", "Trip reset", "Sequence complete",
    "Operator action required", "Pressure test", "Flushing line",
]
NAMED_MESSAGES = ["trip", "reset", "start_pump", "stop_pump", "open_bypass", "freeze"]
SCRIPTS = ["startup.vrk", "shutdown.vrk", "flush.vrk", "test_trip.vrk"]

# (VRK time constant, its value in seconds), seconds clock priority. The dated
# ones depend on today's date; the Lua side gets a fixed number of the same
# size instead.
TIMES = [
    ("[90]", "90"), ("[0:30]", "30"), ("[1:00]", "60"), ("[5:00]", "300"),
    ("[1:30:00]", "5400"), ("[10:30:00]", "37800"), ("[1.5 h]", "5400"),
    ("[2 m]", "120"), ("[45 s]", "45"), ("[0:10.5]", "10.5"), ("[15m]", "900"),
    ("[.5]", "0.5"), ("[-5 m]", "-300"), ("[08:00:00]", "28800"),
]
DATED_TIMES = [
    ("[Mon 08:00:00]", "1134374400"), ("[Today 12:00:00]", "1134043200"),
    ("[24-12-2005 12:00:00]", "1135425600"), ("[Fri 6 h]", "1134194400"),
]

FUNCTIONS1 = ["abs", "sqrt", "sin", "cos", "exp", "log10", "int", "tanh"]
FUNCTIONS2 = ["atan2", "hypot", "mod", "pow"]

# Binary operators by (VRK spellings, Lua spelling).
ARITH = [(["+"], "+"), (["-"], "-"), (["*"], "*"), (["/"], "/"), (["^"], "^")]
COMPARE = [
    (["==", "eq"], "=="), (["!=", "ne"], "~="), (["<", "lt"], "<"),
    (["<=", "le"], "<="), ([">", "gt"], ">"), ([">=", "ge"], ">="),
]
LOGIC = [(["and", "&&"], "and"), (["or", "||"], "or")]

MAX_DEPTH = 4
LUA_SECTION_LINES = 5000


class Generator:
    def __init__(self, seed, lines):
        self.r = random.Random(seed)
        self.target = lines
        self.vrk = []
        self.lua = []
        self.labels = 0
        self.models = [
            f"{self.r.choice(PLANTS)}.{self.r.choice(TAGS)}{self.r.randrange(100, 999)}"
            + (f".{self.r.choice(FIELDS)}" if self.r.random() < 0.5 else "")
            for _ in range(3000)
        ]
        self.lists = [f"{p}.BATCH_LIST{i}" for p in PLANTS for i in range(3)]

    # --- output -------------------------------------------------------

    def emit(self, indent, vrk, lua):
        pad = "  " * indent
        self.vrk.append(pad + vrk)
        self.lua.append(pad + lua)

    # --- expressions: (vrk text, lua text) --------------------------

    def model(self):
        name = self.r.choice(self.models)
        return "{" + name + "}", f'm["{name}"]'

    def atom(self):
        k = self.r.random()
        if k < 0.35:
            v = self.r.choice(VARIABLES)
            return v, v
        if k < 0.65:
            return self.model()
        if k < 0.82:
            n = str(self.r.randrange(0, 1000))
            return n, n
        if k < 0.95:
            n = f"{self.r.randrange(0, 100)}.{self.r.randrange(0, 100):02d}"
            return n, n
        return self.r.choice(TIMES)

    def operand(self, depth):
        k = self.r.random()
        if depth > 0 and k < 0.12:
            v, l = self.arith(depth - 1)
            return f"({v})", f"({l})"
        if k < 0.20:
            f = self.r.choice(FUNCTIONS1)
            v, l = self.arith(depth - 1) if depth > 0 else self.atom()
            return f"{f}({v})", f"{f}({l})"
        if k < 0.24:
            f = self.r.choice(FUNCTIONS2)
            a, la = self.atom()
            b, lb = self.atom()
            return f"{f}({a}, {b})", f"{f}({la}, {lb})"
        v, l = self.atom()
        if k < 0.28 and not v.startswith("-") and not v.startswith("["):
            return f"-{v}", f"-{l}"
        return v, l

    def arith(self, depth=2):
        v, l = self.operand(depth)
        for _ in range(self.r.choice((0, 1, 1, 1, 2, 2, 3) if depth > 1 else (0, 1, 1, 2))):
            ops, lop = self.r.choice(ARITH)
            b, lb = self.operand(depth)
            v, l = f"{v} {ops[0]} {b}", f"{l} {lop} {lb}"
        return v, l

    def comparison(self):
        a, la = self.arith(self.r.choice((0, 1)))
        ops, lop = self.r.choice(COMPARE)
        b, lb = self.atom()
        return f"{a} {self.r.choice(ops)} {b}", f"{la} {lop} {lb}"

    def condition(self):
        v, l = self.comparison()
        for _ in range(self.r.choice((0, 0, 0, 0, 1, 1, 2))):
            ops, lop = self.r.choice(LOGIC)
            b, lb = self.comparison()
            v, l = f"{v} {self.r.choice(ops)} {b}", f"{l} {lop} {lb}"
        return v, l

    # --- simple statements: one line each ---------------------------

    def assignment(self, indent):
        if self.r.random() < 0.3:
            t, lt = self.model()
        else:
            t = self.r.choice(VARIABLES)
            lt = t
        v, l = self.arith()
        if self.r.random() < 0.03:
            # A long expression continued on the next line.
            b, lb = self.arith()
            self.emit(indent, f"{t} = {v} + \\", f"{lt} = {l} +")
            self.emit(indent + 2, b, lb)
            return
        self.emit(indent, f"{t} = {v}", f"{lt} = {l}")

    def command(self, indent):
        k = self.r.random()
        if k < 0.30:
            text = self.r.choice(MESSAGES)
            args_v, args_l = [f'"{text}"'], [f'"{text}"']
            for _ in range(self.r.randrange(0, 3)):
                a, la = self.atom()
                args_v.append(a)
                args_l.append(la)
            self.emit(indent, f"message({', '.join(args_v)})", f"message({', '.join(args_l)})")
        elif k < 0.50:
            t, lt = self.r.choice(TIMES[:12])
            if self.r.random() < 0.5:
                t = lt = str(self.r.randrange(1, 60))
            self.emit(indent, f"wait({t})", f"wait({lt})")
        elif k < 0.75:
            m, lm = self.model()
            v, lv = self.atom()
            d, ld = self.r.choice(TIMES[:6])
            s, ls = self.r.choice(TIMES[:4])
            word = "ramp" if self.r.random() < 0.8 else "mramp"
            vrk, lua = f"{word}({m}, {v}, {d}, {s})", f"{word}({lm}, {lv}, {ld}, {ls})"
            if self.r.random() < 0.2:
                # A comment swallows its line end, so only statements that end
                # at their own closing bracket can carry one behind them.
                note = self.r.choice(MESSAGES).lower()
                vrk, lua = f"{vrk} // {note}", f"{lua} -- {note}"
            self.emit(indent, vrk, lua)
        elif k < 0.87:
            name = self.r.choice(NAMED_MESSAGES)
            m, lm = self.model()
            self.emit(indent, f'send("{name}", {m})', f'send("{name}", {lm})')
        elif k < 0.95:
            m, lm = self.model()
            self.emit(indent, f"obtain({m})", f"obtain({lm})")
        else:
            s = self.r.choice(SCRIPTS)
            self.emit(indent, f'execute("{s}")', f'execute("{s}")')

    def comment(self, indent):
        text = self.r.choice(MESSAGES).lower()
        if self.r.random() < 0.7:
            self.emit(indent, f"// {text}", f"-- {text}")
        else:
            self.emit(indent, f"! {text}", f"-- {text}")

    def simple(self, indent):
        k = self.r.random()
        if k < 0.55:
            self.assignment(indent)
        elif k < 0.92:
            self.command(indent)
        else:
            self.comment(indent)
            return None
        return False

    # --- blocks -------------------------------------------------------

    def body(self, indent, depth, in_loop, closes_branch=False):
        """Statements of a block body. `in_loop`: a break here leaves a loop.
        `closes_branch`: an else or elseif follows, so the body must not end
        in a one-line if (whose end would then not be inserted)."""
        n = self.r.choice((1, 2, 2, 3, 3, 4, 5))
        last_oneline_if = False
        for _ in range(n):
            one_line_if = self.statement(indent, depth, in_loop)
            if one_line_if is not None:  # a comment is no statement
                last_oneline_if = one_line_if
        if in_loop and self.r.random() < 0.25:
            c, lc = self.comparison()
            self.emit(indent, f"if ({c}) break", f"if {lc} then break end")
            last_oneline_if = True
        if closes_branch and last_oneline_if:
            self.assignment(indent)

    def if_block(self, indent, depth, in_loop):
        c, lc = self.condition()
        self.emit(indent, f"if ({c})", f"if {lc} then")
        branches = self.r.choice((0, 0, 0, 1, 1, 2))
        has_else = self.r.random() < 0.5
        self.body(indent + 1, depth + 1, in_loop, closes_branch=branches > 0 or has_else)
        for b in range(branches):
            c, lc = self.condition()
            self.emit(indent, f"elseif ({c})", f"elseif {lc} then")
            self.body(indent + 1, depth + 1, in_loop, closes_branch=b + 1 < branches or has_else)
        if has_else:
            self.emit(indent, "else", "else")
            self.body(indent + 1, depth + 1, in_loop)
        self.emit(indent, "end", "end")

    def loop_block(self, indent, depth):
        k = self.r.random()
        if k < 0.35:
            c, lc = self.condition()
            self.emit(indent, f"while ({c})", f"while {lc} do")
        elif k < 0.70:
            n = self.r.randrange(2, 50)
            self.emit(indent, f"for ({n})", f"for i = 1, {n} do")
        elif k < 0.85:
            lst = self.r.choice(self.lists)
            self.emit(indent, f"forlist ({{{lst}}}, item)", f'for _, item in ipairs(m["{lst}"]) do')
        else:
            t, lt = self.r.choice(TIMES[:12])
            self.emit(indent, f"every ({t})", f"while every({lt}) do")
        self.body(indent + 1, depth + 1, True)
        self.emit(indent, "end", "end")

    def timed_block(self, indent, depth):
        k = self.r.random()
        if k < 0.4:
            t, lt = self.r.choice(TIMES + DATED_TIMES)
            self.emit(indent, f"at ({t})", f"at({lt}, function()")
        elif k < 0.7:
            t, lt = self.r.choice(TIMES[:12])
            self.emit(indent, f"after ({t})", f"after({lt}, function()")
        else:
            c, lc = self.condition()
            self.emit(indent, f"when ({c})", f"when(function() return {lc} end, function()")
        # A break inside a timed block has no loop of its own to leave.
        self.body(indent + 1, depth + 1, False)
        self.emit(indent, "end", "end)")

    def one_line(self, indent, in_loop):
        k = self.r.random()
        if k < 0.6:
            c, lc = self.comparison()
            t = self.r.choice(VARIABLES)
            v, lv = self.atom()
            self.emit(indent, f"if ({c}) {t} = {v}", f"if {lc} then {t} = {lv} end")
            return True
        if k < 0.8:
            n = self.r.randrange(2, 10)
            t = self.r.choice(VARIABLES)
            self.emit(indent, f"for ({n}) {t} = {t} + 1", f"for i = 1, {n} do {t} = {t} + 1 end")
            return False
        c, lc = self.comparison()
        self.emit(indent, f'if ({c}) message("{self.r.choice(MESSAGES)}")',
                  f'if {lc} then message("{self.r.choice(MESSAGES)}") end')
        return True

    def goto_label(self, indent, depth, in_loop):
        self.labels += 1
        name = f"L{self.labels}"
        c, lc = self.comparison()
        self.emit(indent, f"if ({c}) goto {name}", f"if {lc} then goto {name} end")
        for _ in range(self.r.randrange(1, 4)):
            self.simple(indent)
        self.emit(indent, f"label {name}", f"::{name}::")

    def statement(self, indent, depth, in_loop):
        """One statement, simple or a block. True when it is a one-line if,
        None when it was only a comment."""
        k = self.r.random()
        blocks = 0.30 if depth < MAX_DEPTH else 0.0
        if k < blocks * 0.45:
            self.if_block(indent, depth, in_loop)
        elif k < blocks * 0.75:
            self.loop_block(indent, depth)
        elif k < blocks * 0.90:
            self.timed_block(indent, depth)
        elif k < blocks:
            self.goto_label(indent, depth, in_loop)
        elif k < blocks + 0.07:
            return self.one_line(indent, in_loop)
        else:
            return self.simple(indent)
        return False

    def generate(self):
        self.emit(0, "// generated compile benchmark", "-- generated compile benchmark")
        # Lua keeps a debug record of every local (the control variables of
        # for loops) and every label of a function until the function ends,
        # at most 32767 of each, so the Lua program is cut into functions of
        # a few thousand lines, each called where it ends.
        section, section_start = 0, len(self.vrk)
        self.lua[-1:] = [self.lua[-1], "function section_0()"]
        while len(self.vrk) < self.target:
            if len(self.vrk) - section_start >= LUA_SECTION_LINES:
                self.lua.append(f"end section_{section}()")
                section += 1
                section_start = len(self.vrk)
                self.lua.append(f"function section_{section}()")
            mark, lua_mark = len(self.vrk), len(self.lua)
            if self.target - mark > 2000:
                if self.r.random() < 0.04:
                    self.emit(0, "", "")
                self.statement(0, 0, False)
            else:
                self.simple(0)
            if len(self.vrk) > self.target:
                # The last statement ran past the end: fill up with one-line
                # assignments instead.
                del self.vrk[mark:]
                del self.lua[lua_mark:]
                while len(self.vrk) < self.target:
                    t = self.r.choice(VARIABLES)
                    v, l = self.arith()
                    self.emit(0, f"{t} = {v}", f"{t} = {l}")
        self.lua.append(f"end section_{section}()")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=2005)
    args = ap.parse_args(argv)

    g = Generator(args.seed, args.lines)
    g.generate()
    os.makedirs(args.outdir, exist_ok=True)
    for name, lines in (("bench.vrk", g.vrk), ("bench.lua", g.lua)):
        with open(os.path.join(args.outdir, name), "w", encoding="ascii") as f:
            f.write("\n".join(lines))
            f.write("\n")
    print(f"wrote {len(g.vrk)} VRK lines and {len(g.lua)} Lua lines to {args.outdir}")


if __name__ == "__main__":
    main(sys.argv[1:])
