"""The rehearsal of a packed multi-fix (scripts/rehearse.py is its entry)."""
