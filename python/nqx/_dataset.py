"""Datasets: arrays that read and write only the slab asked for."""

import weakref

import numpy as np

from . import _compression
from . import _nqx as _lib
from ._attrs import Attributes
from ._slicing import select
from ._types import dtype_of, number_type_of

CHUNKED = 1
STRINGS = ("label", "unit", "format", "coordsys")


class Dataset:
    """One dataset of a file: a multi-dimensional array with a name, a number
    type, dimension names, attributes, and optional chunking and compression.

    Indexing with integers, slices (any step, negative ones included) and an
    ellipsis reads only that slab; ``ds[...]`` or ``numpy.asarray(ds)`` reads
    everything; assigning to an index writes that slab."""

    def __init__(self, file, index, sds=None):
        self._file = file
        self.index = index
        self._sds = _lib.sd_select(file._sd, index) if sds is None else sds
        # The file keeps its datasets weakly (it ends their accesses when it
        # closes), so that a file nobody holds, directly or through one of
        # its datasets, is freed and closed at once.
        file._accesses[index] = weakref.ref(self)
        name, dims, nt, _ = _lib.sd_getinfo(self._sds)
        self.name = name
        self._nt = nt
        self._shape = tuple(dims)

    def __del__(self):
        try:
            if self._sds is not None and not self._file._closed:
                self._close()
        except Exception:
            pass

    @property
    def attrs(self):
        """The dataset's attributes, a dict-like view read when asked."""
        return Attributes(self._file, lambda: self._id, lambda: _lib.sd_getinfo(self._id)[3])

    # The identifier, checked: every use of a closed file raises.
    @property
    def _id(self):
        self._file._check_open()
        return self._sds

    def _close(self):
        if self._sds is not None:
            sds, self._sds = self._sds, None
            _lib.sd_endaccess(sds)

    @property
    def shape(self):
        """Size of each dimension."""
        return self._shape

    @property
    def ndim(self):
        """Number of dimensions."""
        return len(self._shape)

    @property
    def size(self):
        """Number of values."""
        return int(np.prod(self._shape, dtype=np.int64))

    @property
    def dtype(self):
        """The values' NumPy dtype, in native byte order."""
        return dtype_of(self._nt)

    @property
    def number_type(self):
        """The library's number type code."""
        return self._nt

    @property
    def is_coordinate(self):
        """True for the scale of a dimension (a coordinate variable)."""
        return _lib.sd_iscoordvar(self._id)

    def _dim_ids(self):
        return [_lib.sd_getdimid(self._id, i) for i in range(self.ndim)]

    @property
    def dims(self):
        """The dimension names, one per axis."""
        return tuple(_lib.sd_diminfo(d)[0] for d in self._dim_ids())

    @property
    def coords(self):
        """Dimension scales: a dict from dimension name to its coordinate
        array, for the dimensions that have one."""
        out = {}
        for d in self._dim_ids():
            name, size, nt, _ = _lib.sd_diminfo(d)
            if nt:
                values = np.empty(size, dtype=dtype_of(nt))
                _lib.sd_getdimscale(d, nt, size, values)
                out[name] = values
        return out

    def set_dim_scale(self, axis, values):
        """Gives dimension ``axis`` a scale (its coordinate values)."""
        self._file._check_writable()
        values = np.ascontiguousarray(values)
        values = values.astype(values.dtype.newbyteorder("="), copy=False)
        if values.shape != (self._shape[axis],):
            raise ValueError(f"a scale of dimension {axis} holds {self._shape[axis]} values")
        nt = number_type_of(values.dtype)
        _lib.sd_setdimscale(_lib.sd_getdimid(self._id, axis), nt, values.size, values)

    @property
    def chunks(self):
        """The chunk shape, or None for data that is not chunked."""
        flags, lengths = _lib.sd_getchunkinfo(self._id, self.ndim)
        return tuple(lengths) if flags & CHUNKED else None

    def _compression(self):
        comp_type, words = _lib.sd_getcompinfo(self._id)
        return _compression.describe(comp_type, words)

    @property
    def compression(self):
        """The compression's name ("gzip", "szip", "nbit", "skphuff", "rle",
        "jpeg") or None."""
        return self._compression()[0]

    @property
    def compression_opts(self):
        """The compression's options: gzip level, szip (coding, pixels per
        block), nbit dict, skphuff skip size, jpeg quality, or None."""
        return self._compression()[1]

    @property
    def strings(self):
        """The data strings: dict of label, unit, format and coordsys ("" when
        unset)."""
        return dict(zip(STRINGS, _lib.sd_getdatastrs(self._id)))

    def set_strings(self, label=None, unit=None, format=None, coordsys=None):
        """Sets the data strings given; the others keep their values."""
        self._file._check_writable()
        given = dict(zip(STRINGS, (label, unit, format, coordsys)))
        now = self.strings
        _lib.sd_setdatastrs(self._id, *[now[k] if given[k] is None else given[k] for k in STRINGS])

    def __len__(self):
        if not self._shape:
            raise TypeError("len() of a dataset of rank 0")
        return self._shape[0]

    def __getitem__(self, key):
        sds = self._id
        sel = select(key, self._shape)
        out = np.empty(sel.edge, dtype=self.dtype)
        if not sel.empty:
            _lib.sd_readdata(sds, self._nt, sel.start, sel.stride, sel.edge, out)
        out = out.reshape(sel.shape)
        if sel.flip:
            out = np.flip(out, sel.flip)
        return out[()] if out.ndim == 0 else out

    def __setitem__(self, key, value):
        sds = self._id
        self._file._check_writable()
        sel = select(key, self._shape)
        data = np.broadcast_to(np.asarray(value, dtype=self.dtype), sel.shape)
        if sel.flip:
            data = np.flip(data, sel.flip)
        if sel.empty:
            return
        data = np.ascontiguousarray(data.reshape(sel.edge))
        _lib.sd_writedata(sds, self._nt, sel.start, sel.stride, sel.edge, data)

    def __array__(self, dtype=None, copy=None):
        values = self[...]
        values = np.asarray(values)
        return values if dtype is None else values.astype(dtype)

    def __repr__(self):
        if self._file._closed:
            return "<closed nqx dataset>"
        return (f"<nqx dataset {self.name!r}: shape {self.shape}, type {self.dtype}, "
                f"dims {self.dims}>")

    def _repr_html_(self):
        from ._html import dataset_html
        return dataset_html(self)
