"""A real machine's run read back: its patchwarden.log and its exported
session values as the rehearsal's per-hotfix row."""

import re

from .common import SESSION_KEY, InputError, parse_number
from .description import read_description
from .report import show_outcome
from .runner import classify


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
