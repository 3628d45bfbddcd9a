"""The Python side of orvix: what runs around the native ``_orvix_core``.

``_orvix_core`` is the acquisition engine (drivers, ring, segment) and stays
importable on its own; this package holds what users would otherwise write
themselves on top of it.
"""

from _orvix_core import version as _native_version

__version__: str = _native_version()

__all__ = ["__version__"]
