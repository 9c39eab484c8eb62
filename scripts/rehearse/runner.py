"""One scenario played: its prefix prepared, the update agent's runs, the
outcome of each hotfix read from the controller's trace."""

import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass, field

from .common import (AGENT_VERSION_OID, EXIT_NAMES, FINAL_RESULTS, MISMATCH, RUN_LIMIT_S, SESSION_KEY, STOPPING,
                     UNREADABLE)
from .prefixes import kill_prefix_processes, prefix_processes, remove_tree, wine_env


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


# The programs of a scenario, each told the scenario's Windows version
# (cmd.exe too: it plays the reboot and reports the version).
VERSIONED_PROGRAMS = ["patchwarden.exe", "kroagent.exe", "kavoagent.exe", "kitrun.exe", "cmd.exe", "reg.exe"]
WINDOWS_NUMBERS = {"winxp": "5.1", "win2003": "5.2", "vista": "6.0", "win7": "6.1", "win8": "6.2",
                   "win81": "6.3", "win10": "10.0"}


def set_windows_version(prefix, version):
    """HKCU\\Software\\Wine\\AppDefaults\\<program>\\Version for each program,
    written into the clone's user hive before its server first reads it."""
    with open(os.path.join(prefix, "user.reg"), "a", encoding="utf-8", newline="\n") as f:
        for program in VERSIONED_PROGRAMS:
            f.write(f'\n[Software\\\\Wine\\\\AppDefaults\\\\{program}] {int(time.time())}\n"Version"="{version}"\n')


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
    windows_seen: str = ""                       # what `ver` says in the prefix, when the scenario sets one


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
        if self.s.windows:
            set_windows_version(self.prefix, self.s.windows)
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

    def check_windows(self):
        """The version the scenario's programs see, as cmd's `ver` (set
        the same way) reports it; a prefix that reports another is no use."""
        _, text = self.wine("cmd", "/c", "ver", check=True)
        seen = text.strip()
        want = WINDOWS_NUMBERS[self.s.windows]
        if not re.search(rf"\b{re.escape(want)}\.", seen + "."):
            raise RuntimeError(f"windows {self.s.windows}: the prefix reports '{seen}', not {want}")
        return seen

    def reboot(self):
        self.wine("cmd", "/c", winpath(os.path.join(self.dir, "reboot.cmd")), check=True)

    def play(self):
        out = Outcome()
        started = time.monotonic()
        try:
            self.prepare()
            if self.s.windows:
                out.windows_seen = self.check_windows()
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
