"""Images, palettes, vdatas, vgroups and the element directory."""

import struct

import numpy as np

from . import _nqx as _lib
from ._types import CHAR8, UCHAR8, dtype_of, number_type_of

TAG_IMAGE_DIM, TAG_IMAGE, TAG_RASTER_GROUP = 300, 303, 306
TAG_VDATA, TAG_VGROUP = 1962, 1965
GROUP_MAX_BYTES = 4 * 65535   # (tag, ref) pairs of the most members a group holds
IMAGE_DIM_BYTES = 20          # the image dimension record
SPECIAL_COMPRESSED = 3
COMP_RLE = 1
RASTER_COMP = {None: 0, "none": 0, "rle": 11, "imcomp": 12, "jpeg": 2}
SPECIAL_KINDS = {0: "plain", 1: "linked", 2: "external", 3: "compressed", 5: "chunked"}
COMP_NAMES = {0: "none", 1: "rle", 2: "nbit", 3: "skphuff", 4: "deflate", 5: "szip", 7: "jpeg"}


def _members(raw):
    """(tag, ref) pairs of a group element (big-endian 16-bit pairs)."""
    n = len(raw) // 4
    return list(struct.iter_unpack(">HH", raw[:4 * n]))


class _ReadWhole:
    """Indexing and NumPy conversion of objects read whole by ``read()``."""

    def __getitem__(self, key):
        return self.read()[key]

    def __array__(self, dtype=None, copy=None):
        values = self.read()
        return values if dtype is None else values.astype(dtype)


class Image(_ReadWhole):
    """One raster image (8-bit with an optional palette, or 24-bit), read
    as a uint8 array of shape (height, width) or (height, width, 3)."""

    def __init__(self, file, index, ref):
        self._file = file
        self.index = index
        self.ref = ref
        ri = _lib.gr_select(file._gr_id, index)
        try:
            name, ncomp, nt, width, height = _lib.gr_getiminfo(ri)
            self._palette = _lib.gr_palette(ri)
        finally:
            _lib.gr_endaccess(ri)
        self.name, self._ncomp, self._nt = name, ncomp, nt
        self.width, self.height = width, height

    @property
    def shape(self):
        """(height, width) for 8-bit images, (height, width, components) else."""
        return (self.height, self.width) if self._ncomp == 1 else (self.height, self.width, self._ncomp)

    @property
    def dtype(self):
        """uint8: images read as 8-bit values."""
        return np.dtype("u1")

    @property
    def palette(self):
        """The palette as a (256, 3) uint8 array, or None."""
        if self._palette is None:
            return None
        return np.frombuffer(self._palette, np.uint8).reshape(256, 3).copy()

    @property
    def compression(self):
        """"rle", "imcomp", "jpeg" or None, as the image's records say."""
        self._file._check_open()
        fid = self._file._fid
        members = dict(_members(_lib.get_element(fid, TAG_RASTER_GROUP, self.ref, GROUP_MAX_BYTES)))
        if TAG_IMAGE_DIM not in members:
            return None
        record = _lib.get_element(fid, TAG_IMAGE_DIM, members[TAG_IMAGE_DIM], IMAGE_DIM_BYTES)
        if len(record) < 20:
            return None
        comp_tag = struct.unpack(">H", record[16:18])[0]
        if comp_tag == 12:
            return "imcomp"
        if comp_tag in (13, 14, 15, 16):
            return "jpeg"
        if TAG_IMAGE in members:
            info = _lib.special_info(fid, TAG_IMAGE, members[TAG_IMAGE])
            if info["key"] == SPECIAL_COMPRESSED and info["comp_type"] == COMP_RLE:
                return "rle"
        return None

    @property
    def label(self):
        """The label of the image (of its group), or None."""
        self._file._check_open()
        return _lib.annotation(self._file.path, TAG_RASTER_GROUP, self.ref, False)

    @property
    def description(self):
        """The description of the image (of its group), or None."""
        self._file._check_open()
        return _lib.annotation(self._file.path, TAG_RASTER_GROUP, self.ref, True)

    def read(self):
        """The whole image."""
        self._file._check_open()
        if dtype_of(self._nt).itemsize != 1:
            raise TypeError("only images of 8-bit values read as uint8")
        out = np.empty(self.shape, np.uint8)
        ri = _lib.gr_select(self._file._gr_id, self.index)
        try:
            _lib.gr_readimage(ri, self.width, self.height, self._ncomp, out)
        finally:
            _lib.gr_endaccess(ri)
        return out

    def __repr__(self):
        return f"<nqx image {self.index} (ref {self.ref}): {self.shape}, palette {self._palette is not None}>"

    def _repr_html_(self):
        from ._html import image_html
        return image_html(self)


def add_image(file, array, palette=None, compression=None, quality=75):
    """Appends an image: uint8 (height, width) with an optional (256, 3)
    palette, or (height, width, 3); compression None, "rle", "imcomp"
    (8-bit, needs a palette) or "jpeg" (at ``quality``, 1 to 100)."""
    file._check_writable()
    array = np.ascontiguousarray(array)
    if array.dtype != np.uint8:
        raise TypeError("images are uint8")
    if array.ndim == 2:
        ncomp = 1
    elif array.ndim == 3 and array.shape[2] == 3:
        ncomp = 3
        if palette is not None:
            raise ValueError("a 24-bit image has no palette")
    else:
        raise ValueError("an image is (height, width) or (height, width, 3)")
    if compression not in RASTER_COMP:
        raise ValueError(f"unknown image compression {compression!r}")
    if ncomp == 3 and compression == "imcomp":
        raise ValueError("IMCOMP codes 8-bit images")
    pal = None
    if palette is not None:
        pal = np.ascontiguousarray(palette, dtype=np.uint8)
        if pal.shape != (256, 3):
            raise ValueError("a palette is (256, 3) uint8")
        pal = pal.tobytes()
    height, width = array.shape[:2]
    _lib.add_image(file.path, array, width, height, ncomp, pal, RASTER_COMP[compression], int(quality))


def _field_dtype(nt, order):
    if nt == CHAR8:
        return f"S{order}" if order != 1 else "S1", ()
    base = dtype_of(nt if nt != UCHAR8 else UCHAR8)
    return base, (() if order == 1 else (order,))


class Vdata(_ReadWhole):
    """A table of records: ``name``, ``fields`` (name, number type, order),
    read whole as a NumPy structured array (a field of order n is a
    sub-array; a character field of order n is bytes of length n)."""

    vdata_class = ""  # the format keeps no class for vdatas

    def __init__(self, file, ref):
        self._file = file
        self.ref = ref
        self.name, self.records, self.fields = _lib.vdata_info(file._h_id, ref)
        parts = []
        for fname, nt, order in self.fields:
            base, shape = _field_dtype(nt, order)
            parts.append((fname, base, shape) if shape else (fname, base))
        self.dtype = np.dtype(parts)

    def __len__(self):
        return self.records

    def read(self):
        """Every record."""
        self._file._check_open()
        out = np.empty(self.records, self.dtype)
        _lib.vdata_read(self._file._h_id, self.ref, self.records, self.dtype.itemsize, out)
        return out

    def __repr__(self):
        return f"<nqx vdata {self.name!r} (ref {self.ref}): {self.records} records of {self.dtype}>"


def create_vdata(file, name, array, vdata_class=""):
    """Writes a structured array as a new vdata; returns it."""
    file._check_writable()
    if vdata_class:
        raise ValueError("the format keeps no class for vdatas")
    array = np.asarray(array)
    if array.dtype.names is None or array.ndim != 1:
        raise TypeError("a vdata is written from a one-dimensional structured array")
    fields, parts = [], []
    for fname in array.dtype.names:
        if "," in fname:
            raise ValueError("a field name holds no comma")
        ftype = array.dtype.fields[fname][0]
        base, shape = (ftype.subdtype if ftype.subdtype else (ftype, ()))
        if base.kind == "S":
            if shape:
                raise TypeError("a character field is bytes of one length, not an array of them")
            nt, order = CHAR8, base.itemsize
            parts.append((fname, base))
        else:
            nt, order = number_type_of(base), int(np.prod(shape, dtype=np.int64))
            native = base.newbyteorder("=")
            parts.append((fname, native, shape) if shape else (fname, native))
        fields.append((fname, nt, order))
    packed = np.empty(array.shape, np.dtype(parts))
    for fname in array.dtype.names:
        packed[fname] = array[fname]
    ref = _lib.vdata_write(file._fid, name, fields, len(packed), packed.dtype.itemsize, packed)
    return Vdata(file, ref)


class Group:
    """A vgroup: ``name``, ``group_class`` and its members as (tag, ref)
    pairs; ``groups`` and ``vdatas`` are the members of those kinds."""

    def __init__(self, file, ref):
        self._file = file
        self.ref = ref
        self.name, self.group_class, self.members = _lib.vgroup(file._h_id, ref)
        self.members = [tuple(m) for m in self.members]

    @property
    def groups(self):
        """Member vgroups, as Group objects."""
        return [Group(self._file, r) for t, r in self.members if t == TAG_VGROUP]

    @property
    def vdatas(self):
        """Member vdatas, as Vdata objects."""
        return [Vdata(self._file, r) for t, r in self.members if t == TAG_VDATA]

    def __repr__(self):
        return f"<nqx group {self.name!r} (class {self.group_class!r}, ref {self.ref}): {len(self.members)} members>"


class Element:
    """One entry of the element directory: tag, ref, offset, length and
    storage ("plain", "linked", "external", "compressed", "chunked"), with
    the details of a special element in ``special``."""

    __slots__ = ("tag", "ref", "offset", "length", "storage", "special")

    def __init__(self, tag, ref, offset, length, storage, special):
        self.tag, self.ref, self.offset, self.length = tag, ref, offset, length
        self.storage, self.special = storage, special

    def __iter__(self):
        return iter((self.tag, self.ref, self.offset, self.length, self.storage))

    def __repr__(self):
        return (f"Element(tag={self.tag}, ref={self.ref}, offset={self.offset}, "
                f"length={self.length}, storage={self.storage!r})")


def elements(file):
    """Every element of the file in directory order."""
    file._check_open()
    out = []
    for tag, ref, offset, length, special in _lib.elements(file._fid):
        details = None
        if special > 0:
            info = _lib.special_info(file._fid, tag, ref)
            details = {k: v for k, v in info.items() if v not in ("", [], 0) or k == "key"}
            if special == SPECIAL_COMPRESSED:
                details["compression"] = COMP_NAMES.get(info["comp_type"], str(info["comp_type"]))
        storage = SPECIAL_KINDS.get(special, "damaged" if special < 0 else f"special {special}")
        out.append(Element(tag, ref, offset, length, storage, details))
    return out
