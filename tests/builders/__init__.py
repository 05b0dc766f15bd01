"""Test-side builders of the constants that the library takes from its
callers and never derives. The Python tests import them directly; the C++
tests read what the gen_*.py scripts write (see fixture_io.py)."""
