"""Wine prefixes for the scenarios: one template made once, cloned for each
scenario, and the processes of a prefix."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

from .common import AGENT_FOLDER, AGENT_KEY, READY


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
