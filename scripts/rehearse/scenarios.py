"""The scenarios file: machine states, each with the outcomes it expects."""

import hashlib
import itertools
import re
from dataclasses import dataclass, field

from .common import EXIT_NAMES, MISMATCH, MODES, OUTCOMES, UNREADABLE, InputError, parse_number


@dataclass
class Scenario:
    kind = "scenario"
    name: str
    line: int
    agent_version: str = "8.3.120.0"
    products: dict = field(default_factory=dict)     # oid -> version ("" : not installed)
    installed: dict = field(default_factory=dict)    # oid -> [hotfix ids]
    launcher: dict = field(default_factory=dict)     # hotfix id -> answers-file keys
    restarts: dict = field(default_factory=dict)     # run -> kroagent option
    corrupt: dict = field(default_factory=dict)      # hotfix id -> offset of the byte flipped in its archive
    windows: str = ""                                # AppDefaults Version of every program ("" : the prefix's)
    matrix: dict = field(default_factory=dict)       # axis -> value, for a scenario a matrix made
    dialog: str = ""
    reboot: bool = False
    runs: int = 1
    expect_hotfix: dict = field(default_factory=dict)  # hotfix id -> (outcome, code or None)
    expect_result: str = None
    expect_runs: str = None                          # "<n>" or "none"


def parse_mode_count(text):
    mode, _, count = text.partition(":")
    if mode not in MODES:
        return None, None
    if not count:
        return mode, 1
    n = parse_number(count)
    return (mode, n) if n and n < 100000 else (None, None)


OID_RE = re.compile(r"^\d+(\.\d+)+$")
VERSION_RE = re.compile(r"^[0-9]+(\.[0-9]+){0,3}$")


def readable_version(text):
    """A version the detection reads as it stands: one to four dotted
    decimal numbers, each a signed 32-bit one."""
    return bool(VERSION_RE.match(text)) and all(int(n) <= 0x7FFFFFFF for n in text.split("."))


NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


WINDOWS = ["winxp", "win2003", "vista", "win7", "win8", "win81", "win10"]
MATRIX_LIMIT = 100000
PLACEHOLDER_RE = re.compile(r"\{([^{}]*)\}")
CONDITION_RE = re.compile(r"^(\S+)\s*(<=|>=|!=|=|<|>)\s*(\S+)$")


def read_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise InputError(f"{path}: cannot read the scenarios file: {e}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise InputError(f"{path}:{line}: the scenarios file is not UTF-8 text (byte 0x{data[e.start]:02X})")
    # Lines end at LF only, as the line numbers of an editor count them.
    return [l.removesuffix("\r") for l in text.removesuffix("\n").split("\n")]


def parse_scenarios(path, hotfixes):
    reader = ScenarioReader(path, hotfixes)
    reader.read(read_lines(path))
    return reader.result()


class ScenarioReader:
    """Reads scenarios and matrices; every mistake is kept with its line and
    all of them are reported at once."""

    def __init__(self, path, hotfixes):
        self.path = path
        self.hotfixes = hotfixes
        self.ids = {h.id: h for h in hotfixes}
        self.scenarios = []
        self.errors = []
        self.seen_errors = set()
        self.defined = {}                            # name -> line
        self.lines = 0

    def error(self, number, text):
        message = f"{self.path}:{number}: {text}"
        # a matrix repeats a statement's mistake in every scenario it makes
        if message not in self.seen_errors:
            self.seen_errors.add(message)
            self.errors.append(message)

    def known_hotfix(self, number, hotfix_id):
        if hotfix_id not in self.ids:
            self.error(number, f"hotfix {hotfix_id} is not in the multi-fix description "
                               f"(it holds {', '.join(h.id for h in self.hotfixes)})")
            return False
        return True

    def define(self, number, name):
        if name in self.defined:
            self.error(number, f"scenario {name} is defined twice (first on line {self.defined[name]})")
            return False
        self.defined[name] = number
        return True

    def read(self, lines):
        self.lines = len(lines)
        current = None          # a Scenario, or a Matrix being read
        for number, raw in enumerate(lines, 1):
            words = raw.split("#", 1)[0].split()
            if not words:
                continue
            key, args = words[0], words[1:]
            if key in ("scenario", "matrix"):
                if current:
                    self.error(number, f"{current.kind} {current.name} (line {current.line}) has no 'end'")
                current = self.begin(number, key, args)
            elif current is None:
                self.error(number, f"'{key}' outside a scenario (a scenario starts with 'scenario <name>')")
            elif key == "end" and not args:
                self.finish(current)
                current = None
            elif isinstance(current, Matrix):
                current.add(self, number, raw, key, args)
            else:
                self.statement(current, number, key, args, raw)
        if current:
            self.error(len(lines), f"{current.kind} {current.name} (line {current.line}) has no 'end'")

    def begin(self, number, key, args):
        if len(args) != 1 or not NAME_RE.match(args[0]):
            self.error(number, f"expected: {key} <name> (letters, digits, '.', '_', '-')")
            return Scenario("?", number) if key == "scenario" else Matrix("?", number)
        if key == "matrix":
            return Matrix(args[0], number)
        self.define(number, args[0])
        return Scenario(args[0], number)

    def finish(self, current):
        if isinstance(current, Matrix):
            current.expand(self)
        else:
            self.scenarios.append(current)

    def statement(self, s, number, key, args, raw):
        if key == "agent-version" and len(args) == 1:
            s.agent_version = args[0]
        elif key == "product" and len(args) in (1, 2) and OID_RE.match(args[0]):
            if len(args) == 2 and not readable_version(args[1]):
                self.error(number, f"product version {args[1]}: the detection reads up to four dotted decimal"
                                   " numbers (for example 8.2 or 8.2.0.1)")
            else:
                s.products[args[0]] = args[1] if len(args) == 2 else ""
        elif key == "installed" and len(args) == 2 and OID_RE.match(args[0]):
            s.installed.setdefault(args[0], []).append(args[1])
        elif key == "launcher" and len(args) >= 2:
            if not self.known_hotfix(number, args[0]):
                return
            answer = launcher_answer(args[1:])
            if answer is None:
                self.error(number, "expected: launcher <hotfix id> installed | restart | fail <code> | crash"
                                   " [delay <ms>]")
            else:
                s.launcher[args[0]] = answer
        elif key == "agent-restart" and len(args) == 3 and args[1] in ("before", "during"):
            run = parse_number(args[0])
            mode, count = parse_mode_count(args[2])
            if not run or run > 100 or mode is None:
                self.error(number, "expected: agent-restart <run> before|during <mode>[:<n>] (modes: "
                                   + ", ".join(MODES) + ")")
            elif args[1] == "during" and mode != "Install":
                self.error(number, "only Install starts a program of its own: use 'during Install[:<n>]'"
                                   " or 'before <mode>'")
            elif run in s.restarts:
                self.error(number, f"run {run} already has an agent restart")
            else:
                option = "/Leave" if args[1] == "during" else "/ExitBefore"
                s.restarts[run] = f"{option}:{mode}:{count}"
        elif key == "corrupt" and len(args) in (1, 2):
            if not self.known_hotfix(number, args[0]):
                return
            size = self.ids[args[0]].size
            offset = parse_number(args[1]) if len(args) == 2 else 0
            if offset is None or offset >= size:
                self.error(number, f"expected: corrupt <hotfix id> [<byte offset below {size}, the archive's size>]")
            else:
                s.corrupt[args[0]] = offset
        elif key == "windows" and len(args) == 1:
            if args[0] not in WINDOWS:
                self.error(number, "expected: windows " + " | ".join(WINDOWS))
            else:
                s.windows = args[0]
        elif key == "dialog" and len(args) == 1 and re.match(r"^[0-9A-Fa-f]{1,8}$", args[0]):
            s.dialog = args[0]
        elif key == "reboot" and len(args) == 1 and args[0] in ("between-runs", "none"):
            s.reboot = args[0] == "between-runs"
        elif key == "runs" and len(args) == 1 and parse_number(args[0]) and parse_number(args[0]) <= 100:
            s.runs = parse_number(args[0])
        elif key == "expect" and len(args) >= 2:
            parse_expect(s, number, args, self.error, self.known_hotfix)
        else:
            self.error(number, f"cannot read '{raw.strip()}' (see examples/rehearse/README.txt for the format)")

    def result(self):
        for s in self.scenarios:
            late = [r for r in s.restarts if r > s.runs]
            if late:
                self.error(s.line, f"scenario {s.name}: an agent restart in run {late[0]}, but only {s.runs} run(s)")
        if not self.scenarios and not self.errors:
            self.error(1, "no scenario in the file")
        if self.errors:
            raise InputError("\n".join(self.errors))
        return self.scenarios


def version_key(text):
    return tuple(int(n) for n in text.split("."))


class Matrix:
    """A block that stands for the cross product of its axes' values: each
    statement may name an axis's value as {axis} (a statement that gets the
    value '-' is left out), and 'when <axis> <op> <value> [and ...]: <statement>'
    applies a statement only where the values say so, later ones winning."""
    kind = "matrix"

    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.axes = {}          # axis -> values, in the file's order
        self.body = []          # (line, conditions, key, args, raw)

    def add(self, reader, number, raw, key, args):
        if key == "axis":
            if len(args) < 2 or not NAME_RE.match(args[0]) or len(set(args[1:])) != len(args) - 1 or \
                    any(not re.match(r"^[A-Za-z0-9._-]+$", v) for v in args[1:]):
                reader.error(number, "expected: axis <name> <value> <value> ... (values distinct; letters, digits,"
                                     " '.', '_', '-'; '-' for none)")
            elif args[0] in self.axes:
                reader.error(number, f"axis {args[0]} is given twice")
            elif self.body:
                reader.error(number, "the axes come before the matrix's statements")
            else:
                self.axes[args[0]] = args[1:]
            return
        conditions = []
        if key == "when":
            text = raw.split("#", 1)[0].strip()[len("when"):]
            condition, found, statement = text.partition(":")
            words = statement.split()
            parsed = [self.condition(reader, number, c.strip()) for c in re.split(r"\band\b", condition)]
            if not found or not words or None in parsed:
                reader.error(number, "expected: when <axis> =|!=|<|<=|>|>= <value> [and ...]: <statement>"
                                     + (f" (axes: {', '.join(self.axes)})" if self.axes else ""))
                return
            if False in parsed:
                return
            conditions, key, args, raw = parsed, words[0], words[1:], statement
        for word in [key] + args:
            for name in PLACEHOLDER_RE.findall(word):
                if name not in self.axes:
                    reader.error(number, f"{{{name}}} names no axis of matrix {self.name}"
                                         + (f" (axes: {', '.join(self.axes)})" if self.axes else ""))
                    return
        self.body.append((number, conditions, key, args, raw))

    def condition(self, reader, number, text):
        m = CONDITION_RE.match(text)
        if not m or m.group(1) not in self.axes:
            return None
        axis, op, value = m.groups()
        if op in ("<", "<=", ">", ">="):
            if not readable_version(value) or not all(readable_version(v) or v == "-" for v in self.axes[axis]):
                reader.error(number, f"'{text}': < and > compare dotted numbers; axis {axis} or {value} is not one")
                return False
        return (axis, op, value)

    @staticmethod
    def holds(condition, values):
        axis, op, value = condition
        have = values[axis]
        if op == "=":
            return have == value
        if op == "!=":
            return have != value
        if have == "-":
            return False
        a, b = version_key(have), version_key(value)
        # compared as the detection compares: missing parts are below any given
        a, b = a + (-1,) * (4 - len(a)), b + (-1,) * (4 - len(b))
        return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]

    def expand(self, reader):
        if not self.axes:
            reader.error(self.line, f"matrix {self.name} has no axis")
            return
        count = 1
        for values in self.axes.values():
            count *= len(values)
        if count > MATRIX_LIMIT:
            reader.error(self.line, f"matrix {self.name} makes {count} scenarios, more than {MATRIX_LIMIT}")
            return
        names = list(self.axes)
        for combination in itertools.product(*self.axes.values()):
            values = dict(zip(names, combination))
            name = "-".join([self.name] + [("none" if v == "-" else v) for v in combination])
            s = Scenario(name, self.line, matrix=dict(values))
            if not reader.define(self.line, name):
                continue
            for number, conditions, key, args, raw in self.body:
                if not all(self.holds(c, values) for c in conditions):
                    continue
                words = [PLACEHOLDER_RE.sub(lambda m: values[m.group(1)], w) for w in [key] + args]
                if any(w != o and w == "-" for w, o in zip(words, [key] + args)):
                    continue
                self.fill(reader, s, number, words, raw, values)
            reader.scenarios.append(s)

    def fill(self, reader, s, number, words, raw, values):
        text = PLACEHOLDER_RE.sub(lambda m: values[m.group(1)], raw.split("#", 1)[0]).strip()
        reader.statement(s, number, words[0], words[1:], text)


def launcher_answer(args):
    delay = None
    if len(args) >= 2 and args[-2] == "delay":
        delay = parse_number(args[-1])
        if delay is None:
            return None
        args = args[:-2]
    if args == ["installed"]:
        keys = "result=0 record=1"
    elif args == ["restart"]:
        keys = "result=15 record=1"
    elif args == ["crash"]:
        keys = "crash=1"
    elif len(args) == 2 and args[0] == "fail" and parse_number(args[1]) not in (None, 0, 15):
        keys = f"result={parse_number(args[1])} record=0"
    else:
        return None
    return keys + (f" delay={delay}" if delay is not None else "")


def parse_expect(s, number, args, error, known_hotfix):
    what = args[0]
    if what == "result":
        if len(args) != 2 or (args[1] not in EXIT_NAMES.values() and args[1] != "none"):
            error(number, "expected: expect result " + " | ".join(EXIT_NAMES.values()) + " | none")
        else:
            s.expect_result = args[1]
    elif what == "runs":
        if len(args) != 2 or (args[1] != "none" and not parse_number(args[1])):
            error(number, "expected: expect runs <n> | none")
        else:
            s.expect_runs = args[1] if args[1] == "none" else str(parse_number(args[1]))
    else:
        if not known_hotfix(number, what):
            return
        outcome = args[1]
        code = None
        if outcome == "failed" and len(args) == 3:
            code = {"mismatch": MISMATCH, "unreadable": UNREADABLE}.get(args[2], parse_number(args[2]))
        if outcome not in OUTCOMES or len(args) > (3 if outcome == "failed" else 2) or \
                (len(args) == 3 and code is None):
            error(number, f"expected: expect {what} " + " | ".join(OUTCOMES)
                  + " (failed may carry a code, mismatch or unreadable)")
        else:
            s.expect_hotfix[what] = (outcome, code)


def describe(s):
    """One line of what a scenario sets up and expects (for --check --list)."""
    parts = [s.name + ":"]
    if s.windows:
        parts.append(f"windows {s.windows}")
    parts += [f"product {oid} {v or '-'}" for oid, v in s.products.items()]
    parts += [f"installed {oid} {h}" for oid, ids in s.installed.items() for h in ids]
    parts += [f"launcher {h} {keys}" for h, keys in s.launcher.items()]
    parts += [f"corrupt {h} {o}" for h, o in s.corrupt.items()]
    for h, (outcome, code) in s.expect_hotfix.items():
        parts.append(f"expect {h} {outcome}" + (f" {code}" if code is not None else ""))
    if s.expect_result:
        parts.append(f"expect result {s.expect_result}")
    if s.expect_runs:
        parts.append(f"expect runs {s.expect_runs}")
    return " ".join(parts)


def shard_of(name, count):
    """The slice (0 ... count-1) a scenario belongs to: from its name alone,
    the same on every machine and in every run."""
    return int.from_bytes(hashlib.sha256(name.encode("utf-8")).digest()[:8], "big") % count
