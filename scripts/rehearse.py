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

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rehearse.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
