"""What a rehearsal shows: the table, the differences from what was expected,
the JUnit file and the progress lines."""

import os
import shutil
import sys
import threading
import xml.etree.ElementTree as ET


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
