"""The scenarios file: machine states, each with the outcomes it expects."""

import re
from dataclasses import dataclass, field

from .common import EXIT_NAMES, MISMATCH, MODES, OUTCOMES, UNREADABLE, InputError, parse_number


@dataclass
class Scenario:
    name: str
    line: int
    agent_version: str = "8.3.120.0"
    products: dict = field(default_factory=dict)     # oid -> version ("" : not installed)
    installed: dict = field(default_factory=dict)    # oid -> [hotfix ids]
    launcher: dict = field(default_factory=dict)     # hotfix id -> answers-file keys
    restarts: dict = field(default_factory=dict)     # run -> kroagent option
    corrupt: dict = field(default_factory=dict)      # hotfix id -> offset of the byte flipped in its archive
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


def parse_scenarios(path, hotfixes):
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
    lines = [l.removesuffix("\r") for l in text.removesuffix("\n").split("\n")]
    ids = {h.id for h in hotfixes}
    scenarios, errors = [], []
    defined = {}                                     # name -> line
    current = None

    def error(number, text):
        errors.append(f"{path}:{number}: {text}")

    def known_hotfix(number, hotfix_id):
        if hotfix_id not in ids:
            error(number, f"hotfix {hotfix_id} is not in the multi-fix description "
                          f"(it holds {', '.join(h.id for h in hotfixes)})")
            return False
        return True

    for number, raw in enumerate(lines, 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        key, args = words[0], words[1:]
        if key == "scenario":
            if current:
                error(number, f"scenario {current.name} (line {current.line}) has no 'end'")
            if len(args) != 1 or not NAME_RE.match(args[0]):
                error(number, "expected: scenario <name> (letters, digits, '.', '_', '-')")
                current = Scenario("?", number)
            else:
                if args[0] in defined:
                    error(number, f"scenario {args[0]} is defined twice (first on line {defined[args[0]]})")
                else:
                    defined[args[0]] = number
                current = Scenario(args[0], number)
            continue
        if current is None:
            error(number, f"'{key}' outside a scenario (a scenario starts with 'scenario <name>')")
            continue
        s = current
        if key == "end" and not args:
            scenarios.append(s)
            current = None
        elif key == "agent-version" and len(args) == 1:
            s.agent_version = args[0]
        elif key == "product" and len(args) in (1, 2) and OID_RE.match(args[0]):
            if len(args) == 2 and not readable_version(args[1]):
                error(number, f"product version {args[1]}: the detection reads up to four dotted decimal numbers"
                              " (for example 8.2 or 8.2.0.1)")
            else:
                s.products[args[0]] = args[1] if len(args) == 2 else ""
        elif key == "installed" and len(args) == 2 and OID_RE.match(args[0]):
            s.installed.setdefault(args[0], []).append(args[1])
        elif key == "launcher" and len(args) >= 2:
            if not known_hotfix(number, args[0]):
                continue
            answer = launcher_answer(args[1:])
            if answer is None:
                error(number, "expected: launcher <hotfix id> installed | restart | fail <code> | crash"
                              " [delay <ms>]")
            else:
                s.launcher[args[0]] = answer
        elif key == "agent-restart" and len(args) == 3 and args[1] in ("before", "during"):
            run = parse_number(args[0])
            mode, count = parse_mode_count(args[2])
            if not run or run > 100 or mode is None:
                error(number, "expected: agent-restart <run> before|during <mode>[:<n>] (modes: "
                              + ", ".join(MODES) + ")")
            elif args[1] == "during" and mode != "Install":
                error(number, "only Install starts a program of its own: use 'during Install[:<n>]'"
                              " or 'before <mode>'")
            elif run in s.restarts:
                error(number, f"run {run} already has an agent restart")
            else:
                option = "/Leave" if args[1] == "during" else "/ExitBefore"
                s.restarts[run] = f"{option}:{mode}:{count}"
        elif key == "corrupt" and len(args) in (1, 2):
            if not known_hotfix(number, args[0]):
                continue
            size = next(h.size for h in hotfixes if h.id == args[0])
            offset = parse_number(args[1]) if len(args) == 2 else 0
            if offset is None or offset >= size:
                error(number, f"expected: corrupt <hotfix id> [<byte offset below {size}, the archive's size>]")
            else:
                s.corrupt[args[0]] = offset
        elif key == "dialog" and len(args) == 1 and re.match(r"^[0-9A-Fa-f]{1,8}$", args[0]):
            s.dialog = args[0]
        elif key == "reboot" and len(args) == 1 and args[0] in ("between-runs", "none"):
            s.reboot = args[0] == "between-runs"
        elif key == "runs" and len(args) == 1 and parse_number(args[0]) and parse_number(args[0]) <= 100:
            s.runs = parse_number(args[0])
        elif key == "expect" and len(args) >= 2:
            parse_expect(s, number, args, error, known_hotfix)
        else:
            error(number, f"cannot read '{raw.strip()}' (see examples/rehearse/README.txt for the format)")
    if current:
        error(len(lines), f"scenario {current.name} (line {current.line}) has no 'end'")
    for s in scenarios:
        late = [r for r in s.restarts if r > s.runs]
        if late:
            error(s.line, f"scenario {s.name}: an agent restart in run {late[0]}, but only {s.runs} run(s)")
    if not scenarios and not errors:
        error(1, "no scenario in the file")
    if errors:
        raise InputError("\n".join(errors))
    return scenarios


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
