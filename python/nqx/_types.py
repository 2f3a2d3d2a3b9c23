"""Number types of the library and their NumPy dtypes (native byte order)."""

import numpy as np

UCHAR8, CHAR8, FLOAT32, FLOAT64 = 3, 4, 5, 6
INT8, UINT8, INT16, UINT16, INT32, UINT32 = 20, 21, 22, 23, 24, 25
NATIVE = 4096

_DTYPES = {
    UCHAR8: np.dtype("u1"),
    CHAR8: np.dtype("S1"),
    FLOAT32: np.dtype("=f4"),
    FLOAT64: np.dtype("=f8"),
    INT8: np.dtype("i1"),
    UINT8: np.dtype("u1"),
    INT16: np.dtype("=i2"),
    UINT16: np.dtype("=u2"),
    INT32: np.dtype("=i4"),
    UINT32: np.dtype("=u4"),
}

# Writing: each NumPy kind and size to the library's type (uint8 as UINT8,
# bytes of length 1 as CHAR8).
_TYPES = {
    ("u", 1): UINT8, ("i", 1): INT8, ("S", 1): CHAR8,
    ("i", 2): INT16, ("u", 2): UINT16, ("i", 4): INT32, ("u", 4): UINT32,
    ("f", 4): FLOAT32, ("f", 8): FLOAT64,
}


def dtype_of(number_type):
    """The NumPy dtype of a library number type."""
    try:
        return _DTYPES[number_type & ~NATIVE]
    except KeyError:
        raise ValueError(f"unknown number type {number_type}") from None


def number_type_of(dtype):
    """The library number type of a NumPy dtype, or a ``TypeError``."""
    dtype = np.dtype(dtype)
    try:
        return _TYPES[(dtype.kind, dtype.itemsize)]
    except KeyError:
        raise TypeError(f"NQX files have no number type for {dtype}") from None


def is_text(number_type):
    return (number_type & ~NATIVE) in (UCHAR8, CHAR8)
