"""The example scripts run to their end and show the exchange."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize("script, expected", [
    ("session_example.py", ["host: S1F2 [A('TOLVA-EQ'), A('2.3.5')]",
                            "equipment: S6F11 [U4([1]), U4([100]), []]"]),
    ("automation_example.py", ["host: received S1F4 [A('TOLVA-EQ'), A('2.3.5')]"]),
])
def test_example(script, expected):
    done = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for line in expected:
        assert line in done.stdout
