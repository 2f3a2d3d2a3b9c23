"""The file object."""

import os
import threading
from collections.abc import Mapping

import numpy as np

from . import _compression
from . import _nqx as _lib
from ._attrs import Attributes
from . import _objects
from ._dataset import Dataset
from ._errors import Error
from ._types import number_type_of

SD_READ, SD_WRITE, SD_CREATE = 1, 3, 4
ACC_READ, ACC_RDWR = 1, 3
E_FILE_NOT_FOUND, E_BAD_ACCESS_MODE, E_BAD_FILE_ID = 1, 19, 4
MODES = ("r", "r+", "w", "a")


class Datasets(Mapping):
    """The file's datasets by name, in file order (dimension scales are
    reached through each dataset's ``coords`` instead).  When several
    datasets share a name the first one is kept."""

    def __init__(self, file):
        self._file = file

    def __getitem__(self, name):
        for index, dataset_name in self._file._dataset_table():
            if dataset_name == name:
                return self._file._dataset(index)
        raise KeyError(name)

    def __iter__(self):
        seen = []
        for _, name in self._file._dataset_table():
            if name not in seen:
                seen.append(name)
        return iter(seen)

    def __len__(self):
        return len(list(iter(self)))

    def __repr__(self):
        return f"<nqx datasets {list(self)!r}>"


class File:
    """An NQX file, opened with ``mode`` "r" (read; the file must exist),
    "r+" (read and write; it must exist), "w" (created anew, replacing any)
    or "a" (read and write, created when absent).

    A context manager: leaving the ``with`` block, ``close()`` or garbage
    collection close every identifier.  Any use of a closed file raises
    ``nqx.Error``."""

    def __init__(self, path, mode="r"):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
        self.path = os.fspath(path)
        self.mode = mode
        self._closed = True
        self._sd = self._fid = self._gr = None
        self._vstarted = False
        self._accesses = {}   # dataset index -> weak reference to its Dataset
        self._datasets = None  # (index, name) of each dataset that is no scale
        # Calls on one file from several threads (Dask's threaded scheduler)
        # go one at a time; the library lock also serialises them today.
        self._lock = threading.RLock()
        if mode == "r+" and not os.path.exists(self.path):
            raise Error(E_FILE_NOT_FOUND, f"File: {self.path}: the file does not exist")
        sd_access = {"r": SD_READ, "r+": SD_WRITE, "w": SD_CREATE, "a": SD_WRITE}[mode]
        self._sd = _lib.sd_start(self.path, sd_access)
        self._closed = False
        try:
            self._fid = _lib.hopen(self.path, ACC_READ if mode == "r" else ACC_RDWR)
            self._gr = _lib.gr_start(self._fid)
            _lib.v_start(self._fid)
            self._vstarted = True
        except BaseException:
            self.close()
            raise

    # Made when asked, never stored: a file holds nothing that holds it, so
    # that it is freed, and closed, as soon as nobody holds it.
    @property
    def attrs(self):
        """The file's attributes, a dict-like view read when asked."""
        return Attributes(self, lambda: self._sd_id, lambda: _lib.sd_fileinfo(self._sd_id)[1])

    @property
    def datasets(self):
        """The file's datasets by name (a read-only mapping)."""
        return Datasets(self)

    # ---- life cycle ----
    def _check_open(self):
        if self._closed:
            raise Error(E_BAD_FILE_ID, "the file is closed")

    def _check_writable(self):
        self._check_open()
        if self.mode == "r":
            raise Error(E_BAD_ACCESS_MODE, f"{self.path}: the file is open read-only")

    @property
    def _sd_id(self):
        self._check_open()
        return self._sd

    @property
    def closed(self):
        """True once the file is closed."""
        return self._closed

    def close(self):
        """Ends every access and closes the file; what was written is in the
        file when it returns.  Closing twice does nothing."""
        if self._closed:
            return
        self._closed = True
        errors = []

        def attempt(fn, *args):
            try:
                fn(*args)
            except Error as e:
                errors.append(e)

        for ref in list(self._accesses.values()):
            ds = ref()
            if ds is not None:
                attempt(ds._close)
        self._accesses = {}
        self._datasets = None
        if self._gr is not None:
            attempt(_lib.gr_end, self._gr)
        if self._vstarted:
            attempt(_lib.v_end, self._fid)
        if self._fid is not None:
            attempt(_lib.hclose, self._fid)
        if self._sd is not None:
            attempt(_lib.sd_end, self._sd)
        self._sd = self._fid = self._gr = None
        if errors:
            raise errors[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # ---- datasets ----
    def _dataset_table(self):
        self._check_open()
        with self._lock:
            return self._build_dataset_table()

    def _build_dataset_table(self):
        if self._datasets is None:
            n, _ = _lib.sd_fileinfo(self._sd)
            table = []
            for i in range(n):
                ds = self._dataset(i)
                if not ds.is_coordinate:
                    table.append((i, ds.name))
            self._datasets = table
        return self._datasets

    def _dataset(self, index):
        """The Dataset of that index: the one alive, else a new access."""
        self._check_open()
        with self._lock:
            ref = self._accesses.get(index)
            ds = ref() if ref is not None else None
            return ds if ds is not None else Dataset(self, index)

    def create_dataset(self, name, shape, dtype="f4", chunks=None, compression=None,
                       compression_opts=None, dims=None, data=None):
        """A new dataset of that shape and dtype.

        ``chunks`` a chunk shape (or None for contiguous data);
        ``compression`` "gzip" (``compression_opts`` the level, default 4),
        "szip" (("nn" or "ec", pixels per block), default ("nn", 8)), "nbit"
        (dict of start_bit, bit_count, sign_ext, fill_one), "skphuff" (skip
        size), "rle" or "jpeg" (quality, 8-bit rank-2 data); ``dims`` the
        dimension names; ``data`` values to write at once."""
        self._check_writable()
        dtype = np.dtype(dtype)
        number_type = number_type_of(dtype)
        shape = (shape,) if isinstance(shape, int) else tuple(int(n) for n in shape)
        if dims is not None and len(dims) != len(shape):
            raise ValueError("one dimension name per axis")
        if chunks is not None:
            chunks = tuple(int(c) for c in chunks)
            if len(chunks) != len(shape):
                raise ValueError("one chunk length per axis")
        comp_type, words = _compression.parameters(
            compression, compression_opts, dtype, chunks if chunks is not None else shape)
        sds = _lib.sd_create(self._sd_id, name, number_type, list(shape))
        try:
            if dims is not None:
                for i, dim_name in enumerate(dims):
                    _lib.sd_setdimname(_lib.sd_getdimid(sds, i), dim_name)
            if chunks is not None:
                _lib.sd_setchunk(sds, list(chunks), comp_type, words)
            elif comp_type != _compression.NONE:
                _lib.sd_setcompress(sds, comp_type, words)
        except BaseException:
            _lib.sd_endaccess(sds)
            raise
        n, _ = _lib.sd_fileinfo(self._sd)
        ds = Dataset(self, n - 1, sds)
        if self._datasets is not None:
            self._datasets.append((n - 1, ds.name))
        if data is not None:
            ds[...] = data
        return ds

    # ---- images, vdatas, groups, annotations, elements ----
    @property
    def _h_id(self):
        self._check_open()
        return self._fid

    @property
    def _gr_id(self):
        self._check_open()
        return self._gr

    @property
    def images(self):
        """The raster images (8-bit and 24-bit) in file order."""
        self._check_open()
        refs = _lib.tag_refs(self._fid, _objects.TAG_RASTER_GROUP)
        n = _lib.gr_fileinfo(self._gr)
        return [_objects.Image(self, i, refs[i] if i < len(refs) else 0) for i in range(n)]

    def add_image(self, array, palette=None, compression=None, quality=75):
        """Appends a uint8 image of shape (height, width), with an optional
        (256, 3) palette, or (height, width, 3); ``compression`` None,
        "rle", "imcomp" (8-bit, with a palette) or "jpeg" (at ``quality``)."""
        _objects.add_image(self, array, palette, compression, quality)

    @property
    def vdatas(self):
        """The vdatas in file order."""
        self._check_open()
        return [_objects.Vdata(self, r) for r in _lib.tag_refs(self._fid, _objects.TAG_VDATA)]

    def create_vdata(self, name, array, vdata_class=""):
        """Writes a one-dimensional structured array as a new vdata (fields
        of a number type, sub-arrays for orders above 1, bytes fields as
        characters); returns it.  The format keeps no vdata class, so only
        "" is accepted."""
        return _objects.create_vdata(self, name, array, vdata_class)

    @property
    def groups(self):
        """Every vgroup in file order; ``roots`` those no vgroup holds."""
        self._check_open()
        return [_objects.Group(self, r) for r in _lib.tag_refs(self._fid, _objects.TAG_VGROUP)]

    @property
    def roots(self):
        """The vgroups that are no other vgroup's member: the tops of the tree."""
        groups = self.groups
        held = {r for g in groups for t, r in g.members if t == _objects.TAG_VGROUP}
        return [g for g in groups if g.ref not in held]

    @property
    def labels(self):
        """The file's labels, in file order."""
        self._check_open()
        return _lib.file_annotations(self._fid, False)

    @property
    def descriptions(self):
        """The file's descriptions, in file order."""
        self._check_open()
        return _lib.file_annotations(self._fid, True)

    def add_label(self, text):
        """Adds a file label."""
        self._check_writable()
        _lib.add_file_annotation(self._fid, text, False)

    def add_description(self, text):
        """Adds a file description."""
        self._check_writable()
        _lib.add_file_annotation(self._fid, text, True)

    def label_of(self, tag, ref):
        """The label of element (tag, ref), or None."""
        self._check_open()
        return _lib.annotation(self.path, tag, ref, False)

    def description_of(self, tag, ref):
        """The description of element (tag, ref), or None."""
        self._check_open()
        return _lib.annotation(self.path, tag, ref, True)

    def elements(self):
        """Every element of the directory: tag, ref, offset, length and
        storage kind, as the element lister's long listing shows them."""
        return _objects.elements(self)

    def __getitem__(self, name):
        return self.datasets[name]

    def __contains__(self, name):
        return name in self.datasets

    def __repr__(self):
        if self._closed:
            return f"<closed nqx file {self.path!r}>"
        return f"<nqx file {self.path!r} (mode {self.mode!r})>"

    def _repr_html_(self):
        from ._html import file_html
        return file_html(self)
