"""The Python side of orvix: what runs around the native ``_orvix_core``.

``_orvix_core`` is the acquisition engine (drivers, ring, segment) and stays
importable on its own; this package holds what users would otherwise write
themselves on top of it.
"""

from typing import TYPE_CHECKING

# The native module is loaded on first use, not by importing the package:
# the command takes over SIGINT before it loads anything that takes time.
if TYPE_CHECKING:
    __version__: str


def __getattr__(name: str) -> str:
    if name == "__version__":
        from _orvix_core import version
        return version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["__version__"]
