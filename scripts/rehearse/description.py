"""The multi-fix description as the rehearsal reads it: the listed hotfixes,
their archives inside the multi-fix folder."""

import os
import re
import xml.parsers.expat
from dataclasses import dataclass, field

from .common import InputError, parse_number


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
