"""NumPy basic indexing turned into the library's start, stride and edge."""

import operator


class Selection:
    """One hyperslab: where to read, the shape NumPy would give, and which
    axes to flip afterwards (negative steps are read forwards)."""

    __slots__ = ("start", "stride", "edge", "shape", "flip", "empty")

    def __init__(self, start, stride, edge, shape, flip):
        self.start, self.stride, self.edge = start, stride, edge
        self.shape, self.flip = tuple(shape), tuple(flip)
        self.empty = any(e == 0 for e in edge)


def select(key, shape):
    """The Selection of ``key`` (ints, slices, one Ellipsis) on ``shape``."""
    if not isinstance(key, tuple):
        key = (key,)
    if sum(k is Ellipsis for k in key) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if any(k is Ellipsis for k in key):
        at = next(i for i, k in enumerate(key) if k is Ellipsis)
        fill = len(shape) - (len(key) - 1)
        if fill < 0:
            raise IndexError(f"too many indices: {len(key) - 1} for {len(shape)} dimensions")
        key = key[:at] + (slice(None),) * fill + key[at + 1:]
    if len(key) > len(shape):
        raise IndexError(f"too many indices: {len(key)} for {len(shape)} dimensions")
    key = key + (slice(None),) * (len(shape) - len(key))
    start, stride, edge, out_shape, flip = [], [], [], [], []
    for axis, (k, n) in enumerate(zip(key, shape)):
        if isinstance(k, slice):
            first, stop, step = k.indices(n)
            count = len(range(first, stop, step))
            if step < 0 and count:
                # Read the same values forwards, then flip the axis.
                first = first + (count - 1) * step
                step = -step
                flip.append(len(out_shape))
            start.append(first if count else 0)
            stride.append(step)
            edge.append(count)
            out_shape.append(count)
        else:
            try:
                i = operator.index(k)
            except TypeError:
                raise IndexError(
                    "only integers, slices (`:`) and ellipsis (`...`) are valid indices, "
                    f"not {type(k).__name__}") from None
            if not -n <= i < n:
                raise IndexError(f"index {i} is out of bounds for axis {axis} with size {n}")
            start.append(i % n)
            stride.append(1)
            edge.append(1)
    return Selection(start, stride, edge, out_shape, flip)
