"""Errors a sink reports to the command."""

from __future__ import annotations


class SinkError(Exception):
    """The sink cannot go on: `reason` says why (the OS reason where there is one)."""

    def __init__(self, sink: str, reason: str, *, broken_pipe: bool = False) -> None:
        super().__init__(f"{sink}: {reason}")
        self.sink = sink
        self.reason = reason
        # Standard output closed by its reader (``| head``): not an error
        # for a command-line tool.
        self.broken_pipe = broken_pipe


class MissingExtra(Exception):
    """A sink needs a package that is not installed; the message says how to install it."""

    def __init__(self, option: str, package: str, extra: str) -> None:
        super().__init__(f"{option} needs {package}, which is not installed: "
                         f"pip install 'orvix-core[{extra}]'")


def not_written(failed: bool, taken: int, written: int) -> str:
    """The end of a failed sink's summary: how many of the records it was
    handed never reached its file or broker ("" while it has not failed)."""
    if not failed:
        return ""
    return f", {taken - written} taken and not written (the sink failed)"
