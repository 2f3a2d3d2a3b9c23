"""NQX files from Python: datasets that slice like NumPy arrays, images,
palettes, vdatas, vgroups and annotations, an xarray backend (engine "nqx")
and Dask-friendly lazy reads."""

from ._attrs import Attributes
from ._dataset import Dataset
from ._errors import Error
from ._file import Datasets, File
from ._objects import Element, Group, Image, Vdata

__all__ = ["Attributes", "Dataset", "Datasets", "Element", "Error", "File", "Group", "Image", "Vdata",
           "is_nqx"]
__version__ = "1.0.0"


def is_nqx(path):
    """True when the file begins with the NQX magic number."""
    from . import _nqx
    import os
    return _nqx.hisnqx(os.fspath(path))
