"""Fixtures shared by the Python suites."""

import itertools
import os
import sys
import threading
from pathlib import Path

import pytest

from orvix_process import kill_leftovers
from support import PtyLine, build_busemu, parse_log, under_address_sanitizer


def pytest_configure(config):
    config.addinivalue_line("markers", "one_interpreter: a slow process test run once per suite: against the main "
                                       "venv's module, not the sanitizer build nor the other CPythons")


def pytest_collection_modifyitems(config, items):
    # scripts/test.sh runs the suite again in .venv-asan and .venv-3.NN:
    # a test of processes and timing gains nothing there but minutes.
    other = Path(sys.prefix).name.startswith(".venv-") or under_address_sanitizer()
    if other:
        skip = pytest.mark.skip(reason="a slow process test: run on the main interpreter only")
        for item in items:
            if "one_interpreter" in item.keywords:
                item.add_marker(skip)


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


class LogPipe:
    """Puts a pipe on file descriptor 1, where the module logs, and collects
    its lines on a thread. Unlike a captured temporary file, a pipe has no
    shared offset to rewind, so lines that driver threads write while the
    test reads are never overwritten or lost. (pytest is told to capture
    sys.stdout only, so it leaves descriptor 1 to this pipe.)"""

    _marks = itertools.count()

    def __init__(self):
        sys.stdout.flush()
        self._saved = os.dup(1)
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        self._lines = []
        self._cond = threading.Condition()
        self._pump = threading.Thread(target=self._run, args=(read_end,), daemon=True)
        self._pump.start()

    def _run(self, fd):
        with os.fdopen(fd, "rb") as stream:
            for raw in stream:
                with self._cond:
                    self._lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                    self._cond.notify_all()

    def read(self):
        """(level, message) of every line written since the previous read."""
        mark = f"-- log mark {next(self._marks)} --"
        os.write(1, (mark + "\n").encode())
        with self._cond:
            assert self._cond.wait_for(lambda: mark in self._lines, timeout=10)
            at = self._lines.index(mark)
            taken, self._lines = self._lines[:at], self._lines[at + 1:]
        return parse_log("\n".join(taken))

    def close(self):
        """Restores descriptor 1; returns the lines never read."""
        os.dup2(self._saved, 1)  # closes the pipe's last write end
        os.close(self._saved)
        self._pump.join(timeout=10)
        return self._lines


@pytest.fixture(scope="session")
def busemu():
    """Path of libbusemu.so, the emulated I2C and SPI devices: the build that
    ORVIX_BUSEMU names (the sanitizer run passes its own), else one built
    with CMake into build/busemu once per session."""
    named = os.environ.get("ORVIX_BUSEMU")
    return Path(named) if named else build_busemu()


@pytest.fixture(autouse=True)
def log_pipe():
    """Every test runs with the module's log lines collected; those a test
    did not read are printed at its end, so a failure report shows them."""
    pipe = LogPipe()
    yield pipe
    unread = pipe.close()
    if unread:
        print("\n".join(unread))


@pytest.fixture(autouse=True)
def no_leftover_commands():
    """An orvix command that a failed test left running is killed at its end."""
    yield
    kill_leftovers()


@pytest.fixture
def logs(log_pipe):
    """Reads the log lines written to file descriptor 1 since the last call."""
    return log_pipe.read


# Figures measured by the load tests (tests/load.sh runs them in full),
# printed after the run, once descriptor 1 is the terminal again.
_figures = []


@pytest.fixture
def load_figures(request):
    """Call with keyword figures; they are reported under the test's name."""
    return lambda **figures: _figures.append((request.node.name, figures))


def pytest_terminal_summary(terminalreporter):
    if _figures:
        terminalreporter.section("load figures")
        for name, figures in _figures:
            terminalreporter.write_line(f"{name}: " + ", ".join(f"{k}={v}" for k, v in figures.items()))
