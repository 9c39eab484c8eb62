"""What a rehearsal shows: the table, the differences from what was expected,
the JUnit file and the progress lines."""

import html
import json
import os
import shutil
import sys
import threading
import time
import xml.etree.ElementTree as ET

from .common import InputError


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
    # the Windows column only when some scenario chooses its version
    windows = any(s.windows for s in scenarios)
    head = ["scenario"] + (["windows"] if windows else []) + [h.id for h in hotfixes] + \
        ["GetSessionResult", "runs", "verdict"]
    rows = []
    for s, out, verdict in zip(scenarios, outcomes, verdicts):
        rows.append([s.name] + ([s.windows or "default"] if windows else []) +
                    [show_outcome(out.hotfix[h.id]) for h in hotfixes] +
                    [out.result or "none", out.runs_to_completion, verdict])
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


RESULTS_FORMAT = "rehearse-results 1"


def results(multifix, hotfixes, scenarios, orders, outcomes, diffs_all, verdicts, seconds, shard=None):
    """Everything a rehearsal found, as the JUnit file, the JSON output and
    the HTML report all show it; shards' results merge into one of these."""
    rows = []
    for s, order, out, diffs, verdict in zip(scenarios, orders, outcomes, diffs_all, verdicts):
        rows.append({
            "name": s.name, "order": order, "line": s.line, "windows": s.windows,
            "windows_seen": out.windows_seen, "matrix": s.matrix,
            "hotfixes": {h.id: {"outcome": out.hotfix[h.id][0], "code": out.hotfix[h.id][1],
                                "text": show_outcome(out.hotfix[h.id])} for h in hotfixes},
            "result": out.result, "runs_to_completion": out.runs_to_completion, "verdict": verdict,
            "error": out.error, "differences": diffs, "seconds": round(out.seconds, 3),
            "runs": [{"number": r.number, "agent_output": r.agent_output, "result": r.result} for r in out.runs],
            "trace": out.trace,
        })
    return {"format": RESULTS_FORMAT, "multifix": multifix,
            "classname": "rehearse." + os.path.basename(os.path.normpath(multifix)),
            "hotfixes": [h.id for h in hotfixes], "shard": shard, "seconds": round(seconds, 3), "scenarios": rows}


def output_paths(junit_path):
    """The JSON output and the HTML report beside the JUnit file:
    x.junit.xml (or x.xml) gives x.json and x.html."""
    base = junit_path[:-4] if junit_path.endswith(".xml") else junit_path
    base = base[:-6] if base.endswith(".junit") else base
    return base + ".json", base + ".html"


def write_outputs(junit_path, res):
    json_path, html_path = output_paths(junit_path)
    os.makedirs(os.path.dirname(os.path.abspath(junit_path)), exist_ok=True)
    write_junit(junit_path, res)
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(res, f, indent=1)
        f.write("\n")
    started = time.perf_counter()
    size = write_html(html_path, res)
    return json_path, html_path, size, time.perf_counter() - started


def summary_text(row, hotfixes):
    text = "\n".join(f"{h}: {row['hotfixes'][h]['text']}" for h in hotfixes)
    text += f"\nGetSessionResult: {row['result'] or 'none'}\nruns to completion: {row['runs_to_completion']}"
    if row["windows"]:
        text += f"\nwindows: {row['windows']} ({row['windows_seen'] or 'not reached'})"
    return text


def step_text(row):
    return "\n".join(f"== run {r['number']}\n{r['agent_output'].strip()}" for r in row["runs"])


def write_junit(path, res):
    rows = res["scenarios"]
    suite = ET.Element("testsuite", name="rehearse", tests=str(len(rows)),
                       failures=str(sum(1 for r in rows if r["verdict"] == "fail")),
                       errors=str(sum(1 for r in rows if r["verdict"] == "error")),
                       time=f"{sum(r['seconds'] for r in rows):.3f}")
    for row in rows:
        suite.append(junit_case(res, row))
    write_suite(path, suite)


def junit_case(res, row):
    case = ET.Element("testcase", classname=res["classname"], name=row["name"], time=f"{row['seconds']:.3f}")
    properties = ET.SubElement(case, "properties")
    # the place in the scenarios file: shards merge back into its order
    ET.SubElement(properties, "property", name="order", value=str(row["order"]))
    if row["windows"]:
        ET.SubElement(properties, "property", name="windows", value=row["windows"])
    for axis, value in row["matrix"].items():
        ET.SubElement(properties, "property", name=f"matrix.{axis}", value=value)
    if row["error"]:
        ET.SubElement(case, "error", message=row["error"]).text = row["error"]
    elif row["differences"]:
        ET.SubElement(case, "failure", message=f"{len(row['differences'])} difference(s)").text = \
            "\n".join(row["differences"])
    ET.SubElement(case, "system-out").text = (
        f"{summary_text(row, res['hotfixes'])}\n\n{step_text(row)}\n\n== trace (patchwarden.log)\n"
        + "\n".join(row["trace"]) + "\n")
    return case


def write_suite(path, suite):
    tree = ET.ElementTree(ET.Element("testsuites"))
    tree.getroot().append(suite)
    ET.indent(tree)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tree.write(path, encoding="utf-8", xml_declaration=True)


# ---------------------------------------------------------------- merging shards

def merge(out_path, inputs):
    """Joins the results of shards into one: JSON results (x.json, or the
    JSON beside a shard's JUnit file) give the JUnit file, the JSON output
    and the report; JUnit files alone give the JUnit file. The scenarios
    come in the order of the scenarios file."""
    jsons = [i if i.endswith(".json") else output_paths(i)[0] for i in inputs]
    if all(os.path.isfile(j) for j in jsons):
        return merge_results(out_path, jsons)
    if any(i.endswith(".json") for i in inputs):
        raise InputError(f"cannot read {next(j for j in jsons if not os.path.isfile(j))}")
    return merge_junit(out_path, inputs)


def merge_results(out_path, jsons):
    merged = None
    for path in jsons:
        try:
            with open(path, encoding="utf-8") as f:
                res = json.load(f)
        except (OSError, ValueError) as e:
            raise InputError(f"{path}: cannot read the shard's results: {e}")
        if res.get("format") != RESULTS_FORMAT:
            raise InputError(f"{path}: not the results of a rehearsal ({RESULTS_FORMAT})")
        if merged is None:
            merged = dict(res, scenarios=[], shard=None, seconds=0.0)
        elif (res["multifix"], res["hotfixes"]) != (merged["multifix"], merged["hotfixes"]):
            raise InputError(f"{path}: the results of another multi-fix ({res['multifix']})")
        merged["scenarios"] += res["scenarios"]
        merged["seconds"] = max(merged["seconds"], res["seconds"])
    check_distinct(merged["scenarios"], lambda r: r["name"])
    merged["scenarios"].sort(key=lambda r: r["order"])
    write_outputs(out_path, merged)
    return merged


def merge_junit(out_path, inputs):
    cases, classname = [], None
    for path in inputs:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            raise InputError(f"{path}: cannot read the shard's JUnit file: {e}")
        cases += root.iter("testcase")
    check_distinct(cases, lambda c: c.get("name"))

    def order(case):
        p = case.find("properties/property[@name='order']")
        return int(p.get("value")) if p is not None else 0
    cases.sort(key=order)
    suite = ET.Element("testsuite", name="rehearse", tests=str(len(cases)),
                       failures=str(sum(1 for c in cases if c.find("failure") is not None)),
                       errors=str(sum(1 for c in cases if c.find("error") is not None)),
                       time=f"{sum(float(c.get('time', 0)) for c in cases):.3f}")
    for c in cases:
        suite.append(c)
    write_suite(out_path, suite)
    return None


def check_distinct(items, name):
    seen = set()
    for item in items:
        if name(item) in seen:
            raise InputError(f"scenario {name(item)} is in two shards' results")
        seen.add(name(item))


# ---------------------------------------------------------------- the HTML report

OUTCOME_COLOURS = {          # background, text
    "installed": ("#2e7d32", "#ffffff"),
    "already-installed": ("#a5d6a7", "#1b1b1b"),
    "not-applicable": ("#e0e0e0", "#1b1b1b"),
    "failed": ("#c62828", "#ffffff"),
    "restart-asked": ("#f9a825", "#1b1b1b"),
    "not-reached": ("#ffffff", "#555555"),
}
VERDICT_COLOURS = {"pass": ("#2e7d32", "#ffffff"), "fail": ("#c62828", "#ffffff"), "error": ("#6a1b9a", "#ffffff")}

REPORT_STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #1b1b1b; }
table.matrix { border-collapse: collapse; }
table.matrix th, table.matrix td { border: 1px solid #9e9e9e; padding: 3px 8px; text-align: left; white-space: nowrap; }
table.matrix thead th { background: #37474f; color: #ffffff; }
.legend span { display: inline-block; padding: 2px 8px; margin-right: 6px; border: 1px solid #9e9e9e; }
details.scenario { border: 1px solid #9e9e9e; margin: 6px 0; padding: 4px 8px; }
details.scenario[open] { background: #fafafa; }
pre { background: #f0f0f0; padding: 6px; overflow-x: auto; font-size: 12px; }
"""
# Opens the scenario a link (or the address) names.
REPORT_SCRIPT = """
function openNamed() {
  var d = document.getElementById(decodeURIComponent(location.hash.slice(1)));
  if (d && d.tagName === "DETAILS") { d.open = true; d.scrollIntoView(); }
}
window.addEventListener("hashchange", openNamed);
openNamed();
"""


def write_html(path, res):
    e = html.escape
    rows = res["scenarios"]
    passed = sum(1 for r in rows if r["verdict"] == "pass")
    css = REPORT_STYLE + "".join(
        f"td.outcome.{name} {{ background: {bg}; color: {fg}; }}\n" for name, (bg, fg) in OUTCOME_COLOURS.items())
    css += "".join(f"td.verdict.{name} {{ background: {bg}; color: {fg}; }}\n"
                   for name, (bg, fg) in VERDICT_COLOURS.items())
    windows = any(r["windows"] for r in rows)
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           f"<title>Rehearsal of {e(res['multifix'])}</title>", f"<style>{css}</style></head><body>",
           f"<h1>Rehearsal of {e(res['multifix'])}</h1>",
           f'<p id="summary">{passed} of {len(rows)} scenario(s) passed'
           + (f" (shard {e(res['shard'])})" if res.get("shard") else "") + "</p>",
           '<p class="legend">' + "".join(f'<span class="outcome {n}" style="background: {bg}; color: {fg}">'
                                          f'{e(n.replace("-", " "))}</span>'
                                          for n, (bg, fg) in OUTCOME_COLOURS.items()) + "</p>",
           '<table class="matrix" id="matrix"><thead><tr><th>scenario</th>' + ("<th>windows</th>" if windows else "")
           + "".join(f"<th>{e(h)}</th>" for h in res["hotfixes"])
           + "<th>GetSessionResult</th><th>runs</th><th>verdict</th></tr></thead><tbody>"]
    for r in rows:
        cells = [f'<th><a href="#scenario-{e(r["name"])}">{e(r["name"])}</a></th>']
        if windows:
            cells.append(f"<td>{e(r['windows'] or 'default')}</td>")
        for h in res["hotfixes"]:
            o = r["hotfixes"][h]
            cells.append(f'<td class="outcome {e(o["outcome"])}" data-hotfix="{e(h)}" data-outcome="{e(o["outcome"])}">'
                         f'{e(o["text"])}</td>')
        cells.append(f"<td class=\"answer\">{e(r['result'] or 'none')}</td><td>{e(r['runs_to_completion'])}</td>")
        cells.append(f'<td class="verdict {e(r["verdict"])}">{e(r["verdict"])}</td>')
        out.append(f'<tr data-scenario="{e(r["name"])}">' + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    out.append('<h2>Scenarios</h2><div id="scenarios">')
    for r in rows:
        out.append(f'<details class="scenario" id="scenario-{e(r["name"])}"><summary>{e(r["name"])}: '
                   f'{e(r["verdict"])}, GetSessionResult {e(r["result"] or "none")}</summary>')
        if r["error"]:
            out.append(f'<p class="error">could not run: {e(r["error"])}</p>')
        if r["differences"]:
            out.append('<ul class="differences">' + "".join(f"<li>{e(d)}</li>" for d in r["differences"]) + "</ul>")
        out.append(f'<pre class="summary">{e(summary_text(r, res["hotfixes"]))}</pre>')
        out.append(f'<h3>Steps</h3><pre class="steps">{e(step_text(r))}</pre>')
        out.append(f'<h3>Trace (patchwarden.log)</h3><pre class="trace">{e(chr(10).join(r["trace"]))}</pre>')
        out.append("</details>")
    out.append(f"</div><script>{REPORT_SCRIPT}</script></body></html>")
    data = ("\n".join(out) + "\n").encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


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
