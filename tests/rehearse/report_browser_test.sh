#!/usr/bin/env bash
# The rehearsal's HTML report in a real browser (Debian's chromium, headless):
# the matrix's cells and their colours by outcome, a scenario opened by the
# address and one by a click on its name, trace text shown as text, nothing
# loaded from outside; a screenshot stays in the build tree.
#   report_browser_test.sh <source folder> <scratch folder in the build tree>
set -uo pipefail
src=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
command -v chromium >/dev/null || { echo "FAIL chromium is not installed (scripts/setup.sh installs it)"; exit 1; }

# Results of three scenarios as a rehearsal writes them; merged from this one
# JSON file they give the JUnit file, the JSON and the report.
python3 - "$work/fixture.json" <<'PY'
import json, sys
def row(name, order, verdict, one, two, result, trace, error=None, diffs=()):
    text = lambda o: {"installed": "installed", "failed": "failed (1603)", "restart-asked": "restart asked",
                      "not-applicable": "not applicable", "already-installed": "already installed",
                      "not-reached": "not reached"}[o]
    return {"name": name, "order": order, "line": 1, "windows": "winxp" if order == 1 else "", "windows_seen": "",
            "matrix": {}, "hotfixes": {"HF-ONE": {"outcome": one, "code": 1603 if one == "failed" else None,
                                                  "text": text(one)},
                                       "HF-TWO": {"outcome": two, "code": None, "text": text(two)}},
            "result": result, "runs_to_completion": "1", "verdict": verdict, "error": error,
            "differences": list(diffs), "seconds": 1.5,
            "runs": [{"number": 1, "agent_output": f"step  1: CreateSession exit 0x00000000 kExitOk ({name})",
                      "result": result}], "trace": trace}
res = {"format": "rehearse-results 1", "multifix": "/m/demo", "classname": "rehearse.demo",
       "hotfixes": ["HF-ONE", "HF-TWO"], "shard": None, "seconds": 3.0, "scenarios": [
    row("a", 0, "pass", "installed", "restart-asked", "kExitRetryAtStartup", ["installing: HF-ONE"]),
    row("b", 1, "fail", "failed", "not-applicable", "kExitFailure",
        ["installing: HF-ONE", "Hotfix installation failed; kitrunner returned: 1603", "<b>not markup</b> & more"],
        diffs=["HF-ONE: expected installed, got failed (1603)"]),
    row("c", 2, "error", "already-installed", "not-reached", None, ["trace of c"], error="the agent did not start"),
]}
json.dump(res, open(sys.argv[1], "w"))
PY
python3 "$src/scripts/rehearse.py" --merge "$work/report.junit.xml" "$work/fixture.json" >"$work/merge.out" 2>&1
[ -f "$work/report.html" ] || { echo "FAIL no report: $(cat "$work/merge.out")"; exit 1; }

# The page is read from inside, in a frame of a page of the test's own.
cat > "$work/harness.html" <<'HTML'
<!DOCTYPE html><html><body><iframe id="f" src="report.html#scenario-b" width="1200" height="900"></iframe>
<pre id="out"></pre>
<script>
var lines = [];
function state(d, when) {
  d.querySelectorAll("details.scenario").forEach(function (x) {
    lines.push(when + " details " + x.id + " " + (x.open ? "open" : "closed"));
  });
}
window.addEventListener("load", function () {
  var d = document.getElementById("f").contentDocument;
  d.querySelectorAll("#matrix tbody tr").forEach(function (tr) {
    tr.querySelectorAll("td.outcome").forEach(function (td) {
      lines.push("cell " + tr.dataset.scenario + " " + td.dataset.hotfix + " " + td.dataset.outcome + " " +
                 getComputedStyle(td).backgroundColor + " " + td.textContent);
    });
    var v = tr.querySelector("td.verdict");
    lines.push("verdict " + tr.dataset.scenario + " " + v.textContent + " " + getComputedStyle(v).backgroundColor);
  });
  state(d, "loaded");
  var b = d.getElementById("scenario-b");
  lines.push("shown b " + (b.querySelector("pre.trace").getBoundingClientRect().height > 0));
  lines.push("trace b " + JSON.stringify(b.querySelector("pre.trace").textContent));
  lines.push("steps b " + JSON.stringify(b.querySelector("pre.steps").textContent));
  lines.push("markup in trace " + b.querySelectorAll("pre.trace b").length);
  lines.push("outside " + d.querySelectorAll("link, img, script[src], iframe, object, embed").length);
  d.querySelector('#matrix a[href="#scenario-c"]').click();
  setTimeout(function () {
    state(d, "clicked");
    document.getElementById("out").textContent = lines.join("\n");
  }, 300);
});
</script></body></html>
HTML

browser() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
               --disable-sync "--user-data-dir=$profile" --virtual-time-budget=5000)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  timeout 120 chromium "${flags[@]}" "$@" 2>"$work/chromium.err"
}
browser --allow-file-access-from-files --dump-dom "file://$work/harness.html" > "$work/dom.html"
python3 - "$work/dom.html" > "$work/seen.txt" <<'PY'
import html, re, sys
m = re.search(r'<pre id="out">(.*?)</pre>', open(sys.argv[1]).read(), re.S)
print(html.unescape(m.group(1)) if m else "no output")
PY
cat > "$work/want.txt" <<'TEXT'
cell a HF-ONE installed rgb(46, 125, 50) installed
cell a HF-TWO restart-asked rgb(249, 168, 37) restart asked
verdict a pass rgb(46, 125, 50)
cell b HF-ONE failed rgb(198, 40, 40) failed (1603)
cell b HF-TWO not-applicable rgb(224, 224, 224) not applicable
verdict b fail rgb(198, 40, 40)
cell c HF-ONE already-installed rgb(165, 214, 167) already installed
cell c HF-TWO not-reached rgb(255, 255, 255) not reached
verdict c error rgb(106, 27, 154)
loaded details scenario-a closed
loaded details scenario-b open
loaded details scenario-c closed
shown b true
trace b "installing: HF-ONE\nHotfix installation failed; kitrunner returned: 1603\n<b>not markup</b> & more"
steps b "== run 1\nstep  1: CreateSession exit 0x00000000 kExitOk (b)"
markup in trace 0
outside 0
clicked details scenario-a closed
clicked details scenario-b open
clicked details scenario-c open
TEXT
diff "$work/want.txt" "$work/seen.txt" || fail "what the browser shows (chromium: $(tail -3 "$work/chromium.err"))"

# The screenshot: the matrix as drawn, its cells in their colours.
browser --window-size=1200,900 "--screenshot=$work/report-screenshot.png" "file://$work/report.html#scenario-b" \
  >/dev/null
python3 - "$work/report-screenshot.png" <<'PY' || fail "the screenshot shows the coloured matrix"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, chunks = 8, {}
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    chunks.setdefault(kind, b"")
    chunks[kind] += data[pos + 8:pos + 8 + n]
    pos += 12 + n
width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
assert depth == 8 and colour in (2, 6), (depth, colour)
bpp = 3 if colour == 2 else 4
raw, stride, rows, prev = zlib.decompress(chunks[b"IDAT"]), width * bpp, [], bytearray(width * bpp)
for y in range(height):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        p = a + b - c
        pr = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else (b if abs(p - b) <= abs(p - c) else c)
        line[i] = (line[i] + [0, a, b, (a + b) // 2, pr][f]) & 0xFF
    rows.append(line)
    prev = line
count = lambda rgb: sum(1 for r in rows for x in range(0, stride, bpp) if tuple(r[x:x + 3]) == rgb)
for name, rgb in (("installed", (46, 125, 50)), ("failed", (198, 40, 40)), ("restart asked", (249, 168, 37))):
    assert count(rgb) > 500, f"{name}: {count(rgb)} pixels of {rgb}"
PY
[ "$failures" -eq 0 ] && echo "all checks passed (screenshot: $work/report-screenshot.png)"
exit $(( failures > 0 ))
