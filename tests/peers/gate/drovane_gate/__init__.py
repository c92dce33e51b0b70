"""Modules of the Drovane test gate; see ../gate.py for the layout."""
