"""What the parts of the rehearsal share: the controller's modes and exit codes,
the registry keys, the error of an unusable input."""

import threading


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


def parse_number(text):
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        return None
    return value if 0 <= value <= 0xFFFFFFFF else None


# Why an installation failed when the launcher never ran: the archive's
# verified hash (sha256:...) did not match, or the archive could not be read.
MISMATCH = "hash mismatch"
UNREADABLE = "archive unreadable"
