"""Attributes of files and datasets as a dict-like view."""

from collections.abc import MutableMapping

import numpy as np

from . import _nqx as _lib
from ._types import CHAR8, dtype_of, is_text, number_type_of


def decode(number_type, raw):
    """An attribute's value: ``str`` for text, else a NumPy scalar (one value)
    or array."""
    if is_text(number_type):
        return raw.rstrip(b"\0").decode("utf-8", "surrogateescape")
    values = np.frombuffer(raw, dtype=dtype_of(number_type)).copy()
    return values[0] if values.size == 1 else values


def encode(value):
    """(number type, count, buffer) of a value to store."""
    if isinstance(value, str):
        raw = value.encode("utf-8", "surrogateescape") or b"\0"
        return CHAR8, len(raw), raw
    if isinstance(value, bytes):
        return CHAR8, max(len(value), 1), value or b"\0"
    array = np.ascontiguousarray(np.asarray(value).reshape(-1))
    if array.dtype.kind == "b" or array.dtype == np.int64 and np.all(
            (array >= -2**31) & (array < 2**31)):
        array = array.astype(np.int32)
    elif array.dtype.kind == "U":
        return encode("".join(array.tolist()))
    number_type = number_type_of(array.dtype)
    array = array.astype(array.dtype.newbyteorder("="), copy=False)
    if array.size == 0:
        raise ValueError("an attribute holds at least one value")
    return number_type, array.size, array


class Attributes(MutableMapping):
    """The attributes of a file, dataset or dimension, read when asked.

    Values come back as ``str`` (text), NumPy scalars (one value) or arrays;
    assigning stores a ``str``, a number or an array (64-bit integers that fit
    are stored as 32-bit, the widest integer type of the format).  The format
    cannot delete an attribute."""

    def __init__(self, owner, ident, count):
        self._owner = owner
        self._ident = ident
        self._count = count

    def _items(self):
        self._owner._check_open()
        count = self._count()
        return [(name, decode(nt, raw)) for name, nt, raw in _lib.sd_attrs(self._ident(), count)]

    def __getitem__(self, name):
        for key, value in self._items():
            if key == name:
                return value
        raise KeyError(name)

    def __setitem__(self, name, value):
        self._owner._check_open()
        self._owner._check_writable()
        number_type, count, data = encode(value)
        _lib.sd_setattr(self._ident(), name, number_type, count, data)

    def __delitem__(self, name):
        raise NotImplementedError("NQX files cannot delete an attribute")

    def __iter__(self):
        return iter([key for key, _ in self._items()])

    def __len__(self):
        self._owner._check_open()
        return self._count()

    def __repr__(self):
        return f"<nqx attributes {dict(self._items())!r}>"
