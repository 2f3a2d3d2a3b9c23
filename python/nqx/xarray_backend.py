"""The xarray backend: ``xr.open_dataset(path, engine="nqx")``.

Variables are lazy: indexing one reads only that slab through the file's
dataset.  Their encoding carries the file's chunk shape as
``preferred_chunks``, so ``chunks={}`` or ``chunks="auto"`` gives Dask arrays
aligned with it.  Dimension scales become coordinates."""

import os

import numpy as np
from xarray import Dataset, Variable, decode_cf
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.backends.file_manager import CachingFileManager
from xarray.backends.locks import SerializableLock
from xarray.core import indexing

from ._file import File

MAGIC = b"\x89NQX"

# One lock for the package's file objects in this process: their caches are
# not safe for concurrent use, and the libraries run one call at a time anyway.
NQX_LOCK = SerializableLock()


class NqxBackendArray(BackendArray):
    """One dataset of a file, read lazily by basic (slab) indexing."""

    def __init__(self, manager, name, shape, dtype):
        self.manager = manager
        self.name = name
        self.shape = shape
        self.dtype = dtype

    def __getitem__(self, key):
        # Slabs (any step) go to the file as they are: the decomposition of
        # xarray 2023.01 misplaces slices with negative steps.  Other keys
        # take it, with such slices given as index arrays.
        if isinstance(key, indexing.BasicIndexer):
            return self._read(key.tuple)
        parts = tuple(np.arange(n)[k] if isinstance(k, slice) and (k.step or 1) < 0 else k
                      for k, n in zip(key.tuple, self.shape))
        return indexing.explicit_indexing_adapter(
            type(key)(parts), self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key):
        with NQX_LOCK:
            f = self.manager.acquire()
            return np.asarray(f.datasets[self.name][key])


# The data strings of a dataset under the names of the CF conventions, when
# its attributes do not say otherwise.
CF_NAMES = {"label": "long_name", "unit": "units", "format": "format", "coordsys": "coordinates_system"}


def _attributes(ds):
    attrs = dict(ds.attrs)
    for key, value in ds.strings.items():
        if value:
            attrs.setdefault(CF_NAMES[key], value)
    return attrs


def _is_nqx(path):
    try:
        with open(path, "rb") as stream:
            return stream.read(len(MAGIC)) == MAGIC
    except OSError:
        return False


class NqxBackendEntrypoint(BackendEntrypoint):
    """Opens NQX files for xarray; recognises them by their magic number."""

    description = "Open NQX files (datasets, dimension scales, attributes) in xarray"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale", "decode_times",
                               "concat_characters", "decode_coords", "use_cftime", "decode_timedelta")

    def guess_can_open(self, filename_or_obj):
        try:
            path = os.fspath(filename_or_obj)
        except TypeError:
            return False
        return os.path.isfile(path) and _is_nqx(path)

    def open_dataset(self, filename_or_obj, *, drop_variables=None, mask_and_scale=True, decode_times=True,
                     concat_characters=True, decode_coords=True, use_cftime=None, decode_timedelta=None):
        path = os.fspath(filename_or_obj)
        manager = CachingFileManager(File, path, mode="r", lock=False)
        drop = set([drop_variables] if isinstance(drop_variables, str) else drop_variables or ())
        variables, coords = {}, {}
        with NQX_LOCK:
            f = manager.acquire()
            attrs = dict(f.attrs)
            for name, ds in f.datasets.items():
                if name in drop:
                    continue
                dims = ds.dims
                encoding = {"source": path, "original_shape": ds.shape, "dtype": ds.dtype}
                chunks = ds.chunks
                if chunks is not None:
                    encoding["chunks"] = chunks
                    encoding["preferred_chunks"] = dict(zip(dims, chunks))
                data = indexing.LazilyIndexedArray(NqxBackendArray(manager, name, ds.shape, ds.dtype))
                variables[name] = Variable(dims, data, _attributes(ds), encoding)
                for dim, values in ds.coords.items():
                    if dim not in coords and dim not in drop:
                        coords[dim] = Variable((dim,), values)
        for dim, var in coords.items():
            if dim in variables:
                # A dataset named as a dimension is that dimension's values.
                continue
            variables[dim] = var
        dataset = Dataset(variables, attrs=attrs)
        dataset = dataset.set_coords([d for d in coords if d in dataset.variables and d not in drop])
        # The file's attributes may follow the CF conventions (units of time,
        # scale_factor, _FillValue): decoded as the other backends do, lazily.
        dataset = decode_cf(dataset, mask_and_scale=mask_and_scale, decode_times=decode_times,
                            concat_characters=concat_characters, decode_coords=decode_coords,
                            use_cftime=use_cftime, decode_timedelta=decode_timedelta)
        dataset.set_close(manager.close)
        return dataset
