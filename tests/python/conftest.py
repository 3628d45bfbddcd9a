"""Fixtures shared by the Python suites."""

import pytest

from support import PtyLine, parse_log


@pytest.fixture
def pty_line():
    """Factory of pseudo-terminals, all closed at the end of the test."""
    lines = []

    def make():
        line = PtyLine()
        lines.append(line)
        return line

    yield make
    for line in lines:
        line.close()


@pytest.fixture
def logs(capfd):
    """Reads the log lines written to file descriptor 1 since the last call."""

    def read():
        return parse_log(capfd.readouterr().out)

    return read
