#!/usr/bin/env python3
"""Rehearses a packed multi-fix against many machine states.

  scripts/rehearse.py --build <build folder> --multifix <folder> --scenarios <file>
                      [--junit <file>] [--jobs <n>] [--work <folder>] [--check]

The multi-fix folder holds hotfix.xml as the packer left it (its archives where
its FilePath entries say). Each scenario of the scenarios file (format: see
examples/rehearse/README.txt) runs in a Wine prefix of its own, with the real
patchwarden.exe driven by the update agent's stand-in (kroagent.exe), the
management agent's stand-in (kavoagent.exe) serving the scenario's policy and
the launcher's stand-in (kitrun.exe) answering as the scenario says. Several
scenarios run at once. The result is a table, a row per scenario, and a JUnit
file. Exit code: 0 every scenario passed, 1 some failed or could not run,
2 the scenarios file or the multi-fix cannot be used (nothing ran).
"""

import argparse
import concurrent.futures
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import xml.parsers.expat
from dataclasses import dataclass, field

MODES = ["CreateSession", "IfProlog", "HandlePrologResult", "FindNextHotFixToInstall", "Install",
         "IfRebootRequired", "GetSessionResult", "IfRestartDlg", "HandleRestartDlgResult"]
EXIT_NAMES = {0: "kExitOk", 1: "kExitFailure", 11038: "kExitSkip",
              0x40000001: "kExitRetryAtStartup", 0x80000001: "kExitRetryAtOnce"}
# A run is complete when GetSessionResult gives one of these.
FINAL_RESULTS = {"kExitOk", "kExitFailure"}
OUTCOMES = ["installed", "already-installed", "not-applicable", "failed", "restart-asked", "not-reached"]
AGENT_VERSION_OID = "1.3.6.1.4.1.7193.11.2.1"
AGENT_KEY = r"HKLM\SOFTWARE\Varnok\Zelmar\Management Agent"
SESSION_KEY = r"HKLM\SOFTWARE\Varnok\Zelmar\HotFix"
PROGRAMS = ["patchwarden.exe", "kroagent.exe", "kavoagent.exe", "kitrun.exe", "KAVO32.dll", "ZORTAPI.dll"]
RUN_LIMIT_S = 300
# Set when the rehearsal is interrupted: no new Wine process starts after it.
STOPPING = threading.Event()
# Inside each scenario's prefix: the launcher's folder (named in the template's
# registry) and the mark of a finished template.
AGENT_FOLDER = r"C:\rehearse\agent"
READY = ".rehearse-ready"


class InputError(Exception):
    """A scenarios file or multi-fix that cannot be used; the text names the place."""


# ---------------------------------------------------------------- description

@dataclass
class Hotfix:
    id: str
    oid: str
    archive: str            # FilePath as the description holds it
    index: int = -1
    relative: str = ""      # the archive's place inside the multi-fix folder ("hf-core/hotfix.jar")
    size: int = 0           # the archive's bytes


@dataclass
class Element:
    """One element of the description with the line it starts on."""
    tag: str
    line: int
    text: str = ""
    children: list = field(default_factory=list)

    def child(self, tag):
        """The first child of that name (as the controller's path lookup finds it)."""
        return next((c for c in self.children if c.tag == tag), None)

    def child_text(self, tag):
        c = self.child(tag)
        return c.text.strip() if c is not None else ""


def parse_xml(path):
    """The description's elements with their lines (expat keeps the line of
    each start tag, which ElementTree drops)."""
    parser = xml.parsers.expat.ParserCreate()
    stack = []
    root = []

    def start(tag, _attrs):
        e = Element(tag, parser.CurrentLineNumber)
        (stack[-1].children if stack else root).append(e)
        stack.append(e)

    def end(_tag):
        stack.pop()

    def text(data):
        if stack:
            stack[-1].text += data
    parser.StartElementHandler, parser.EndElementHandler, parser.CharacterDataHandler = start, end, text
    with open(path, "rb") as f:
        parser.ParseFile(f)
    return root[0]


# A content-list name is an element name: letters, digits, '_', '.', '-',
# not starting with a digit, '.' or '-' (the controller looks it up below
# /setup, so anything else names no entry it can read).
ENTRY_NAME_RE = re.compile(r"^[^\W\d][\w.-]*$")


def read_description(folder):
    path = os.path.join(folder, "hotfix.xml")
    try:
        root = parse_xml(path)
    except (OSError, xml.parsers.expat.ExpatError) as e:
        raise InputError(f"{path}: cannot read the multi-fix description: {e}")
    hotfix = root.child("hotfix") or Element("hotfix", 0)
    content = hotfix.child("content")
    names = [n.strip() for n in (content.text if content is not None else "").split(",") if n.strip()]
    if not names:
        raise InputError(f"{path}: the description lists no hotfix (/setup/hotfix/content is empty)")
    # The session tells a changed description by these two: without them
    # every run ends at startup.
    missing = [n for n in ("Version", "Id") if not hotfix.child_text(n)]
    if missing:
        raise InputError(f"{path}: the description has no {' and no '.join(missing)} "
                         f"(/setup/hotfix/{missing[0]}): run patchwarden Config on it before rehearsing")
    config = root.child("config")
    variables = config.child("variables") if config is not None else None
    values = {v.tag: v.text.strip() for v in (variables.children if variables is not None else [])}
    hotfixes = []
    for name in dict.fromkeys(names):
        if not ENTRY_NAME_RE.match(name):
            raise InputError(f"{path}:{content.line}: the content list names '{name}', which is not an element name")
        entry = root.child(name)
        if entry is None or not entry.child_text("Id"):
            raise InputError(f"{path}:{content.line}: the listed entry {name} has no Id")
        h = Hotfix(entry.child_text("Id"), entry.child_text("OID"), entry.child_text("FilePath"),
                   parse_number(entry.child_text("Index")) or 0)
        h.relative = archive_in_folder(path, folder, h, expand(h.archive, values))
        h.size = os.path.getsize(os.path.join(folder, h.relative))
        hotfixes.append(h)
    return hotfixes


MODULE_PATH = "\0module\0"


def expand(value, variables, depth=0):
    """A description value with its variables (letter case counts) and
    %MODULE_PATH% (any case) expanded, as the controller expands it; the
    folder stands as MODULE_PATH. Other macros stay as they are."""
    out, rest = "", value
    while "%" in rest:
        before, _, after = rest.partition("%")
        name, found, tail = after.partition("%")
        if not found:
            break
        out += before
        if not name:
            out += "%"
        elif name in variables and depth < 16:
            out += expand(variables[name], variables, depth + 1)
        elif name.upper() == "MODULE_PATH":
            out += MODULE_PATH
        else:
            out += f"%{name}%"
        rest = tail
    return out + rest


def archive_in_folder(path, folder, h, expanded):
    """The archive's place inside the multi-fix folder. The rehearsal plays
    a copy of the folder, as a machine gets it: an archive that is not
    written from %MODULE_PATH% (the controller's own folder, where hotfix.xml
    lies) is outside the copy, and so is one whose path leads out of it."""
    hint = "write it as %MODULE_PATH%\\<path inside the multi-fix folder>, so that a copy of the folder holds it"
    if not expanded.startswith(MODULE_PATH):
        raise InputError(f"{path}: the archive of {h.id} lies outside the multi-fix folder: {h.archive} ({hint})")
    relative = expanded[len(MODULE_PATH):].lstrip("\\").replace("\\", "/")
    linux = os.path.realpath(os.path.join(folder, relative))
    if MODULE_PATH in relative or not linux.startswith(os.path.realpath(folder) + os.sep):
        raise InputError(f"{path}: the archive of {h.id} lies outside the multi-fix folder: {h.archive} ({hint})")
    if not os.path.isfile(linux):
        raise InputError(f"{path}: the archive of {h.id} does not exist: {h.archive}")
    return os.path.relpath(linux, os.path.realpath(folder))


# ---------------------------------------------------------------- scenarios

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


def parse_number(text):
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        return None
    return value if 0 <= value <= 0xFFFFFFFF else None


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


# ---------------------------------------------------------------- machine

def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def policy_store(s, hotfixes):
    oids = list(dict.fromkeys(list(s.products) + list(s.installed) + [h.oid for h in hotfixes if h.oid]))
    out = ['<?xml version="1.0" encoding="utf-8"?>', "<policy>",
           f'  <var oid="{AGENT_VERSION_OID}" type="string">{xml_text(s.agent_version)}</var>']
    for oid in oids:
        if s.products.get(oid):
            out.append(f'  <var oid="{oid}.2.1" type="string">{xml_text(s.products[oid])}</var>')
        out.append(f'  <table oid="{oid}.2.9.10">')
        out.append('    <column name="Name" type="string"/>')
        out.append('    <column name="Id" type="string"/>')
        for hid in s.installed.get(oid, []):
            out.append(f"    <row><cell>{xml_text(hid)}</cell><cell>{xml_text(hid)}</cell></row>")
        out.append("  </table>")
    out.append("</policy>")
    return "\n".join(out) + "\n"


class Prefixes:
    """A ready Wine prefix made once, cloned for each scenario: the large
    system folders are hard links (Wine only reads them), the rest copies."""
    SHARED = {os.path.join("drive_c", "windows", d) for d in ("system32", "syswow64", "winsxs")}

    def __init__(self, build, cache):
        self.build = build
        self.cache = cache
        self.template = os.path.join(cache, "prefix")

    def ensure(self):
        os.makedirs(self.cache, exist_ok=True)
        with open(os.path.join(self.cache, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.isfile(os.path.join(self.template, READY)):
                return
            shutil.rmtree(self.template, ignore_errors=True)
            env = wine_env(self.template)
            print("rehearse: making a Wine prefix for the scenarios (once, about 20 s)", file=sys.stderr)
            # The launcher's folder is the same in every clone.
            r = subprocess.run([self.wine_run(), "reg", "add", AGENT_KEY, "/v", "InstallationDirectory", "/t",
                                "REG_SZ", "/d", AGENT_FOLDER, "/f", "/reg:32"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            subprocess.run([self.wine_run(), "--stop"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0 or not os.path.isfile(os.path.join(self.template, ".ready")):
                raise RuntimeError("cannot make a Wine prefix: " + r.stderr.strip())
            open(os.path.join(self.template, READY), "w").close()

    def wine_run(self):
        return os.path.join(self.build, "wine-run")

    def clone(self, target):
        # The system folders hold most of the prefix's files: cp links them,
        # outside this interpreter's lock, so that clones side by side run
        # at once.
        links = []

        def copy(src, dst, rel):
            os.makedirs(dst)
            for entry in os.scandir(src):
                r = os.path.join(rel, entry.name)
                d = os.path.join(dst, entry.name)
                if entry.is_symlink():
                    os.symlink(os.readlink(entry.path), d)
                elif entry.is_dir():
                    if r in self.SHARED:
                        links.append((entry.path, d))
                    else:
                        copy(entry.path, d, r)
                elif entry.name != "wineserver":
                    shutil.copy2(entry.path, d)
        copy(self.template, target, "")
        for src, dst in links:
            subprocess.run(["cp", "-al", src, dst], check=True, stdin=subprocess.DEVNULL)


def flip_byte(path, offset):
    """Corrupts an archive as a bad download or disk would: one byte inverted."""
    if os.path.islink(path):
        # a link in the copied folder: corrupt a file of the copy's own, never the original
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        with open(path, "wb") as f:
            f.write(data)
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))


def remove_tree(path):
    """Removes a folder, outside this interpreter's lock (a prefix holds
    thousands of files)."""
    subprocess.run(["rm", "-rf", "--", path], stdin=subprocess.DEVNULL)


def prefix_processes(prefix, programs=()):
    """The processes that run with WINEPREFIX=prefix (its server and every
    Wine process of it), this one excepted, or only those whose command line
    names one of `programs` (lower case); zombies count as ended."""
    needle = f"WINEPREFIX={prefix}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            if programs:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read().lower()
                if not any(p in cmd for p in programs):
                    continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
        except OSError:
            continue
        found.append(int(name))
    return found


def kill_prefix_processes(prefix):
    """Kills every process of the prefix and waits until they have ended;
    false when one still runs after 10 s."""
    deadline = time.monotonic() + 10
    while True:
        pids = prefix_processes(prefix)
        if not pids:
            return True
        if time.monotonic() > deadline:
            return False
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.01)


def wine_env(prefix, extra=None):
    """The environment of a Wine call in one prefix: wine-run keeps each
    prefix's start behind a lock of its own."""
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    env.update(extra or {})
    return env


# ---------------------------------------------------------------- one scenario

@dataclass
class RunRecord:
    number: int
    agent_output: str
    result: str = None      # GetSessionResult by name, None when not reached


@dataclass
class Outcome:
    hotfix: dict = field(default_factory=dict)   # id -> (outcome, code)
    result: str = None
    runs_to_completion: str = "none"
    runs: list = field(default_factory=list)
    trace: list = field(default_factory=list)
    error: str = None
    seconds: float = 0.0


# Why an installation failed when the launcher never ran: the archive's
# verified hash (sha256:...) did not match, or the archive could not be read.
MISMATCH = "hash mismatch"
UNREADABLE = "archive unreadable"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} p:\s*\d+ t:\s*\d+ \t?(.*)$")


def classify(hotfixes, trace):
    """What happened to each hotfix, from the controller's trace lines."""
    texts = [m.group(1) if (m := LOG_LINE.match(line)) else line for line in trace]
    result = {h.id: ("not-reached", None) for h in hotfixes}
    launched = set()
    checking = None
    installing = None
    settled = True
    for t in texts:
        if t.startswith("checking hotfix: "):
            checking = t[len("checking hotfix: "):].strip()
            installing = None
        elif t.startswith("installing: "):
            installing = t[len("installing: "):].strip()
            checking = None
            if installing in result:
                launched.add(installing)
                # until the step says how it ended
                result[installing] = ("failed", None)
                settled = False
        elif installing in result and not settled:
            if t == "cannot unpack hotfix":
                settled = True
            elif t.startswith("hotfix archive ") and " does not match its hash: " in t:
                result[installing] = ("failed", MISMATCH)
                settled = True
            elif re.match(r"^cannot (open|read) hotfix archive .* to verify it", t):
                result[installing] = ("failed", UNREADABLE)
                settled = True
            elif t == "hotfix installer requested reboot":
                result[installing] = ("restart-asked", None)
                settled = True
            elif t.startswith("Hotfix installation failed; kitrunner returned: "):
                code = int(t.rsplit(" ", 1)[1]) & 0xFFFFFFFF
                result[installing] = ("failed", code)
                settled = True
            elif t in ("installed successfully", "KRO restart detected, exit"):
                result[installing] = ("installed", None)
                settled = True
        elif checking in result and checking not in launched:
            if t == "installed":
                result[checking] = ("already-installed", None)
            elif t == "not applicable":
                result[checking] = ("not-applicable", None)
    return result


def wait_for_orphans(prefix, limit_s=RUN_LIMIT_S):
    """Waits until no controller or launcher of this prefix runs any more (a
    step the update agent left behind when it exited)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if not prefix_processes(prefix, (b"patchwarden.exe", b"kitrun.exe")):
            return True
        time.sleep(0.2)
    return False


# The reboot: every process has ended, and the last boot now lies after a
# pending reboot request, which the request's date moved back stands for.
REBOOT_SCRIPT = """@echo off
reg query "{key}" /v sn7 /reg:32 >nul
if errorlevel 1 exit /b 0
reg add "{key}" /v sn7 /t REG_DWORD /d 20000101 /f /reg:32 >nul
if errorlevel 1 exit /b 1
reg add "{key}" /v sn8 /t REG_DWORD /d 0 /f /reg:32 >nul
if errorlevel 1 exit /b 1
"""


class ScenarioRun:
    def __init__(self, args, hotfixes, scenario, index, prefixes, progress):
        self.args = args
        self.hotfixes = hotfixes
        self.s = scenario
        self.progress = progress
        self.dir = os.path.join(args.work, f"{index:02d}-{scenario.name}")
        self.prefix = os.path.join(self.dir, "prefix")
        self.prefixes = prefixes
        self.bin = os.path.join(args.build, "bin")
        self.wine_run = os.path.join(args.build, "wine-run")
        self.env = None
        self.remove_prefix = False

    def wine(self, *cmd, timeout=60, check=False):
        if STOPPING.is_set():
            raise RuntimeError("interrupted")
        r = subprocess.run([self.wine_run, *cmd], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        out = r.stdout.decode("cp1252", "replace").replace("\r", "")
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: exit code {r.returncode}: {out.strip()}")
        return r.returncode, out

    def multifix_copy(self):
        return os.path.join(self.prefix, "drive_c", "rehearse", "multifix")

    def prepare(self):
        remove_tree(self.dir)
        self.prefixes.clone(self.prefix)
        # The multi-fix as a machine gets it: a copy of its folder, inside
        # the scenario's own prefix, the controller beside hotfix.xml.
        folder = self.multifix_copy()
        shutil.copytree(self.args.multifix, folder, symlinks=True)
        for h in self.hotfixes:
            if h.id in self.s.corrupt:
                flip_byte(os.path.join(folder, h.relative), self.s.corrupt[h.id])
        for p in ("patchwarden.exe", "kroagent.exe", "KAVO32.dll", "ZORTAPI.dll"):
            shutil.copy2(os.path.join(self.bin, p), folder)
        agent = os.path.join(self.prefix, "drive_c", "rehearse", "agent")
        os.makedirs(agent)
        shutil.copy2(os.path.join(self.bin, "kitrun.exe"), agent)
        with open(os.path.join(self.dir, "policy-store.xml"), "w", encoding="utf-8") as f:
            f.write(policy_store(self.s, self.hotfixes))
        answers = os.path.join(self.dir, "kitrun.answers")
        with open(answers, "w", encoding="utf-8") as f:
            for hid, keys in self.s.launcher.items():
                f.write(f"{hid} {keys}\n")
        self.env = wine_env(self.prefix, {
            "KAVO_PIPE": "pwrehearse",
            "KITRUN_AGENT": winpath(os.path.join(self.bin, "kavoagent.exe")),
            "KITRUN_ANSWERS": winpath(answers),
        })
        with open(os.path.join(self.dir, "reboot.cmd"), "w", newline="\r\n") as f:
            f.write(REBOOT_SCRIPT.format(key=SESSION_KEY))

    def start_agent(self):
        out = os.path.join(self.dir, "kavoagent.out")
        if STOPPING.is_set():
            raise RuntimeError("interrupted")
        with open(out, "wb") as log:
            self.agent = subprocess.Popen(
                [self.wine_run, os.path.join(self.bin, "kavoagent.exe"),
                 "/Store:" + winpath(os.path.join(self.dir, "policy-store.xml")), "/Pipe:pwrehearse"],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # The agent says so once its pipe is there.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.agent.poll() is None:
            with open(out, encoding="utf-8", errors="replace") as f:
                if "kavoagent: listening on " in f.read():
                    return
            time.sleep(0.05)
        with open(out, encoding="utf-8", errors="replace") as f:
            raise RuntimeError("the management agent stand-in does not answer: " + f.read().strip())

    def stop(self):
        """Ends everything of the prefix (the agent too); then the prefix
        goes unless it is kept. A prefix that goes is not shut down in
        order: its processes and its server are killed, which spares the
        server's orderly end (under Wine here 0.75 s, the registry saved for
        nothing)."""
        if not (self.remove_prefix and kill_prefix_processes(self.prefix)):
            subprocess.run([self.wine_run, "--stop"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if getattr(self, "agent", None):
            try:
                self.agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
        if self.remove_prefix:
            remove_tree(self.prefix)

    def reboot(self):
        self.wine("cmd", "/c", winpath(os.path.join(self.dir, "reboot.cmd")), check=True)

    def play(self):
        out = Outcome()
        started = time.monotonic()
        try:
            self.prepare()
            self.start_agent()
            kro = os.path.join(self.multifix_copy(), "kroagent.exe")
            for number in range(1, self.s.runs + 1):
                if number > 1 and self.s.reboot:
                    self.reboot()
                self.progress(self.s.name, f"run {number}")
                options = []
                if self.s.dialog:
                    options.append("/DlgAnswer:" + self.s.dialog)
                if number in self.s.restarts:
                    options.append(self.s.restarts[number])
                _, text = self.wine(kro, *options, timeout=RUN_LIMIT_S)
                text = "\n".join(l for l in text.splitlines()
                                 if not l.startswith("wine: Read access denied for device"))
                if not wait_for_orphans(self.prefix):
                    raise RuntimeError(f"run {number}: a step left behind by the agent does not end")
                m = re.search(r"^step\s+\d+: GetSessionResult\s+exit 0x([0-9A-Fa-f]{8})", text, re.M)
                record = RunRecord(number, text)
                if m:
                    code = int(m.group(1), 16)
                    record.result = EXIT_NAMES.get(code, f"0x{code:08X}")
                out.runs.append(record)
                if record.result:
                    out.result = record.result
                if record.result in FINAL_RESULTS:
                    out.runs_to_completion = str(number)
                    break
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            out.error = str(e)
        log = os.path.join(self.prefix, "drive_c", "windows", "patchwarden.log")
        try:
            with open(log, "rb") as f:
                out.trace = f.read().decode("cp1252", "replace").replace("\r", "").splitlines()
        except OSError:
            out.trace = []
        out.hotfix = classify(self.hotfixes, out.trace)
        out.seconds = time.monotonic() - started
        self.remove_prefix = not self.args.keep and out.error is None
        return out


# ---------------------------------------------------------------- a machine's own trace

SESSION_ITEMS = ["MultiFixProcessed", "HotfixesFailed", "SelectedHotfixIndex", "PrologExecuted", "InternalError",
                 "RebootRequest", "PostponedRebootRequest", "RebootRequestDate", "RebootRequestTime", "KroRestart"]


def read_session_export(path):
    """The session values (sn0 ... sn9 as numbers, snl0 and the other texts)
    of a `reg export` of the session key: UTF-16 as reg writes it, or UTF-8
    / ANSI when an editor saved it again."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise InputError(f"{path}: cannot read the exported session values: {e}")
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        text = data.decode("utf-16")
    else:
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError:
            text = data.decode("cp1252")
    values, inside, seen = {}, False, False
    for number, line in enumerate(text.replace("\r", "").split("\n"), 1):
        line = line.strip()
        if line.startswith("["):
            inside = line.rstrip("]").lower().endswith("\\varnok\\zelmar\\hotfix")
            seen = seen or inside
        elif inside and (m := re.match(r'^"([^"]+)"=(?:dword:([0-9A-Fa-f]{8})|"((?:[^"\\]|\\.)*)")$', line)):
            values[m.group(1)] = int(m.group(2), 16) if m.group(2) else re.sub(r"\\(.)", r"\1", m.group(3))
        elif inside and line and not line.startswith(";"):
            raise InputError(f"{path}:{number}: cannot read '{line}' (expected \"name\"=dword:<8 hex> or \"name\"=\"text\")")
    if not seen:
        raise InputError(f"{path}: holds no key ...\\Varnok\\Zelmar\\HotFix (export it with: "
                         f"reg export \"HKLM\\{SESSION_KEY[5:]}\" <file> /reg:32)")
    return values


def session_summary(values, hotfixes):
    """The session values in words, as the controller's steps read them."""
    by_index = {h.index: h.id for h in hotfixes}
    present = [name for i, name in enumerate(SESSION_ITEMS) if isinstance(values.get(f"sn{i}"), int)]
    lines = []
    if "snl0" in values:
        processed = [p.strip() for p in str(values["snl0"]).split(",") if p.strip()]
        names = [by_index.get(parse_number(p), f"index {p}") if parse_number(p) is not None else f"'{p}'"
                 for p in processed]
        lines.append("processed hotfixes: " + (", ".join(names) or "none"))
    for name in present:
        value = values[f"sn{SESSION_ITEMS.index(name)}"]
        if name == "SelectedHotfixIndex":
            lines.append(f"selected hotfix: {by_index.get(value, f'index {value}')}")
        elif name in ("RebootRequestDate", "RebootRequestTime"):
            lines.append(f"{name}: {value}")
        else:
            lines.append(f"{name}: present")
    for name in ("version", "config"):
        if name in values:
            lines.append(f"{name}: {values[name]}")
    return lines


def read_machine(args):
    """The per-hotfix table of one machine, from its patchwarden.log and,
    when given, its exported session values."""
    hotfixes = read_description(args.multifix)
    try:
        with open(args.from_log, "rb") as f:
            trace = f.read().decode("cp1252", "replace").replace("\r", "").splitlines()
    except OSError as e:
        raise InputError(f"{args.from_log}: cannot read the trace: {e}")
    values = read_session_export(args.session) if args.session else None
    outcome = classify(hotfixes, trace)
    head = ["machine"] + [h.id for h in hotfixes]
    row = [args.machine] + [show_outcome(outcome[h.id]) for h in hotfixes]
    widths = [max(len(a), len(b)) for a, b in zip(head, row)]
    fmt = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    print("\n".join([fmt(head), fmt(["-" * w for w in widths]), fmt(row)]))
    if values is not None:
        print("\nsession (" + args.session + "):")
        for line in session_summary(values, hotfixes) or ["no session values"]:
            print("  " + line)
    return 0


# ---------------------------------------------------------------- report

def show_outcome(outcome):
    name, code = outcome
    text = name.replace("-", " ")
    if isinstance(code, str):
        text += f" ({code})"
    elif code is not None:
        text += f" ({code})" if code < 0x10000 else f" (0x{code:08X})"
    return text


def differences(s, out):
    diffs = []
    for hid, (want, code) in s.expect_hotfix.items():
        got = out.hotfix.get(hid, ("not-reached", None))
        if got[0] != want or (code is not None and got[1] != code):
            diffs.append(f"{hid}: expected {show_outcome((want, code))}, got {show_outcome(got)}")
    if s.expect_result is not None and (out.result or "none") != s.expect_result:
        diffs.append(f"GetSessionResult: expected {s.expect_result}, got {out.result or 'none'}")
    if s.expect_runs is not None and out.runs_to_completion != s.expect_runs:
        diffs.append(f"runs to completion: expected {s.expect_runs}, got {out.runs_to_completion}")
    return diffs


def table(hotfixes, scenarios, outcomes, verdicts):
    head = ["scenario"] + [h.id for h in hotfixes] + ["GetSessionResult", "runs", "verdict"]
    rows = []
    for s, out, verdict in zip(scenarios, outcomes, verdicts):
        rows.append([s.name] + [show_outcome(out.hotfix[h.id]) for h in hotfixes] +
                    [out.result or "none", out.runs_to_completion, verdict])
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def step_table(out):
    parts = []
    for run in out.runs:
        parts.append(f"== run {run.number}\n{run.agent_output.strip()}")
    return "\n".join(parts)


def junit(path, multifix, scenarios, outcomes, diffs_all, hotfixes):
    suite = ET.Element("testsuite", name="rehearse", tests=str(len(scenarios)),
                       failures=str(sum(1 for d, o in zip(diffs_all, outcomes) if d and not o.error)),
                       errors=str(sum(1 for o in outcomes if o.error)),
                       time=f"{sum(o.seconds for o in outcomes):.3f}")
    classname = "rehearse." + os.path.basename(os.path.normpath(multifix))
    for s, out, diffs in zip(scenarios, outcomes, diffs_all):
        case = ET.SubElement(suite, "testcase", classname=classname, name=s.name, time=f"{out.seconds:.3f}")
        if out.error:
            ET.SubElement(case, "error", message=out.error).text = out.error
        elif diffs:
            ET.SubElement(case, "failure", message=f"{len(diffs)} difference(s)").text = "\n".join(diffs)
        summary = "\n".join(f"{h.id}: {show_outcome(out.hotfix[h.id])}" for h in hotfixes)
        summary += f"\nGetSessionResult: {out.result or 'none'}\nruns to completion: {out.runs_to_completion}"
        ET.SubElement(case, "system-out").text = (
            f"{summary}\n\n{step_table(out)}\n\n== trace (patchwarden.log)\n" + "\n".join(out.trace) + "\n")
    tree = ET.ElementTree(ET.Element("testsuites"))
    tree.getroot().append(suite)
    ET.indent(tree)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tree.write(path, encoding="utf-8", xml_declaration=True)


class Progress:
    def __init__(self, total):
        self.total = total
        self.done = 0
        self.failed = 0
        self.running = {}
        self.lock = threading.Lock()
        self.tty = sys.stderr.isatty()

    def step(self, name, what):
        with self.lock:
            self.running[name] = what
            self.show()

    def finish(self, name, verdict, seconds):
        with self.lock:
            self.running.pop(name, None)
            self.done += 1
            self.failed += verdict != "pass"
            if self.tty:
                self.show()
            else:
                print(f"rehearse: [{self.done}/{self.total}] {name}: {verdict} ({seconds:.1f} s)",
                      file=sys.stderr, flush=True)

    def show(self):
        if not self.tty:
            return
        now = ", ".join(f"{n} {w}" for n, w in sorted(self.running.items()))
        line = f"rehearse: {self.done}/{self.total} done, {self.failed} not passed; running: {now or '-'}"
        sys.stderr.write("\r\033[K" + line[:max(20, shutil.get_terminal_size().columns - 1)])
        sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def longest_first(scenarios):
    """The order in which scenarios start: those that play more update-agent
    runs first, so that a long one does not start last and keep the others'
    cores idle at the end. The table keeps the file's order."""
    def runs(s):
        expected = int(s.expect_runs) if s.expect_runs and s.expect_runs.isdigit() else s.runs
        return min(expected, s.runs) + len(s.restarts)
    return sorted(range(len(scenarios)), key=lambda i: -runs(scenarios[i]))


def main():
    p = argparse.ArgumentParser(description="Rehearse a packed multi-fix against machine states.")
    p.add_argument("--build", default="build")
    p.add_argument("--multifix", required=True)
    p.add_argument("--scenarios", default=None)
    p.add_argument("--junit", default=None, help="JUnit file (default: <work>/rehearse.junit.xml)")
    p.add_argument("--jobs", type=int, default=0, help="scenarios at once (default: the number of cores)")
    p.add_argument("--work", default=None, help="work folder (default: <build>/rehearse/work)")
    p.add_argument("--keep", action="store_true", help="keep each scenario's Wine prefix")
    p.add_argument("--check", action="store_true", help="only read the multi-fix and the scenarios")
    p.add_argument("--from-log", default=None, metavar="LOG",
                   help="instead of rehearsing: the per-hotfix table of a machine from its patchwarden.log")
    p.add_argument("--session", default=None, metavar="REG",
                   help="with --from-log: the machine's exported session values (reg export of the session key)")
    p.add_argument("--machine", default="this-machine", help="with --from-log: the name of the table's row")
    args = p.parse_args()
    if args.from_log:
        try:
            args.multifix = os.path.abspath(args.multifix)
            return read_machine(args)
        except InputError as e:
            print(f"rehearse: {e}", file=sys.stderr)
            return 2
    if not args.scenarios:
        p.error("--scenarios is required")
    args.build = os.path.abspath(args.build)
    args.multifix = os.path.abspath(args.multifix)
    args.work = os.path.abspath(args.work or os.path.join(args.build, "rehearse", "work"))
    args.junit = args.junit or os.path.join(args.work, "rehearse.junit.xml")

    try:
        hotfixes = read_description(args.multifix)
        scenarios = parse_scenarios(args.scenarios, hotfixes)
    except InputError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 2
    if args.check:
        print(f"rehearse: {len(scenarios)} scenario(s) for {len(hotfixes)} hotfixes, all readable")
        return 0
    missing = [x for x in PROGRAMS if not os.path.isfile(os.path.join(args.build, "bin", x))]
    if missing or not os.path.isfile(os.path.join(args.build, "wine-run")):
        print(f"rehearse: {args.build} lacks {', '.join(missing) or 'wine-run'}; build first", file=sys.stderr)
        return 2

    jobs = min(args.jobs or os.cpu_count() or 1, len(scenarios))
    prefixes = Prefixes(args.build, os.path.join(args.build, "rehearse", "prefix-cache"))
    try:
        prefixes.ensure()
    except RuntimeError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 1
    remove_tree(args.work)
    os.makedirs(args.work)
    print(f"rehearsing {len(scenarios)} scenario(s) of {args.multifix}, {jobs} at once", flush=True)
    started = time.monotonic()
    progress = Progress(len(scenarios))
    outcomes = [None] * len(scenarios)

    # A prefix's shutdown is mostly waiting: it runs beside the next scenario.
    cleanup = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))

    started_runs = []

    def one(i):
        s = scenarios[i]
        progress.step(s.name, "starting")
        run = ScenarioRun(args, hotfixes, s, i + 1, prefixes, progress.step)
        started_runs.append(run)
        out = run.play()
        cleanup.submit(run.stop)
        outcomes[i] = out
        progress.finish(s.name, "error" if out.error else ("fail" if differences(s, out) else "pass"),
                        out.seconds)

    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        list(pool.map(one, longest_first(scenarios)))
    except KeyboardInterrupt:
        # Nothing of an interrupted rehearsal keeps running: no new Wine
        # process starts, the running ones end with their prefixes' servers.
        STOPPING.set()
        progress.close()
        print("rehearse: interrupted; stopping the scenarios' prefixes", file=sys.stderr)
        for run in list(started_runs):
            run.remove_prefix = False
            run.stop()
        pool.shutdown(wait=True, cancel_futures=True)
        cleanup.shutdown(wait=True)
        for run in list(started_runs):
            run.stop()
        return 130
    pool.shutdown(wait=True)
    cleanup.shutdown(wait=True)
    progress.close()
    wall = time.monotonic() - started

    diffs_all = [differences(s, o) for s, o in zip(scenarios, outcomes)]
    verdicts = ["error" if o.error else ("fail" if d else "pass") for o, d in zip(outcomes, diffs_all)]
    print(table(hotfixes, scenarios, outcomes, verdicts))
    for s, out, diffs in zip(scenarios, outcomes, diffs_all):
        if out.error:
            print(f"\n{s.name}: could not run: {out.error}")
        elif diffs:
            print(f"\n{s.name}: differs from what the scenarios file expects:")
            for d in diffs:
                print(f"  {d}")
    junit(args.junit, args.multifix, scenarios, outcomes, diffs_all, hotfixes)
    passed = verdicts.count("pass")
    print(f"\n{passed} of {len(scenarios)} scenario(s) passed in {wall:.1f} s; JUnit file: {args.junit}")
    return 0 if passed == len(scenarios) else 1


if __name__ == "__main__":
    sys.exit(main())
