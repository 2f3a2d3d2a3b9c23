"""Datasets against NumPy: slabs, every number type and compression, attributes,
errors; and datasets written by a C program on the libraries' contract."""

import subprocess

import numpy as np
import pytest

import nqx
from conftest import build_c_program

SHAPE = (7, 9, 5)
WHOLE = np.arange(np.prod(SHAPE), dtype="f8").reshape(SHAPE) * 1.5 - 40

# Index expressions judged by NumPy's own slicing of the whole array.
KEYS = [
    (Ellipsis,), (slice(None),), (3,), (-1,), (slice(2, 5),), (slice(None, None, 2),),
    (slice(None, None, -1),), (slice(6, 1, -2), slice(None), 4),
    (slice(10, 20, 2), slice(None, None, 3), 2), (Ellipsis, 1), (1, Ellipsis, slice(None, None, -2)),
    (2, 3, 4), (-7, -9, -5), (slice(3, 3),), (slice(5, 2),), (slice(None), slice(8, 0, -3)),
    (slice(-3, None), slice(-100, 100)), (0, slice(None), slice(None, None, 4)),
]


@pytest.fixture
def slab_file(tmp):
    path = tmp / "slabs.nqx"
    with nqx.File(path, "w") as f:
        f.create_dataset("plain", SHAPE, "f8", data=WHOLE)
        f.create_dataset("chunked", SHAPE, "f8", chunks=(3, 4, 2), compression="gzip", data=WHOLE)
    return path


@pytest.mark.parametrize("name", ["plain", "chunked"])
@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_slab_reads_equal_numpy_slicing(slab_file, name, key):
    with nqx.File(slab_file) as f:
        got = f.datasets[name][key]
    expected = WHOLE[key]
    assert np.shape(got) == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_slab_writes_land_where_numpy_puts_them(tmp, key):
    expected = np.zeros(SHAPE)
    values = np.arange(expected[key].size, dtype="f8").reshape(expected[key].shape) + 1
    expected[key] = values
    with nqx.File(tmp / "w.nqx", "w") as f:
        ds = f.create_dataset("d", SHAPE, "f8", chunks=(2, 5, 5))
        ds[...] = 0
        ds[key] = values
    with nqx.File(tmp / "w.nqx") as f:
        np.testing.assert_array_equal(np.asarray(f.datasets["d"]), expected)


@pytest.mark.parametrize("key", [(7,), (-8,), (0, 9), (1, 2, 3, 4), ([1, 2],), (Ellipsis, Ellipsis), (1.5,)],
                         ids=repr)
def test_bad_indices_raise_index_error(slab_file, key):
    with nqx.File(slab_file) as f, pytest.raises(IndexError):
        f.datasets["plain"][key]


DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "f4", "f8", "S1"]
COMPRESSIONS = [
    (None, None, None), (None, "gzip", 9), ((4, 6), None, None), ((4, 6), "gzip", 1),
    ((4, 6), "skphuff", None), ((5, 6), "rle", None), (None, "rle", None),
    ((4, 6), "nbit", None), ((4, 6), "szip", ("nn", 8)), ((4, 6), "szip", ("ec", 4)),
    (None, "skphuff", None),
]


def sample(dtype, shape=(10, 12)):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype.kind == "S":
        return np.frombuffer(bytes((i * 7) % 256 for i in range(n)), "S1").reshape(shape)
    if dtype.kind == "f":
        return (np.arange(n, dtype=dtype) * np.asarray(0.75, dtype) - 20).reshape(shape)
    info = np.iinfo(dtype)
    return (np.arange(n) * 977 % (int(info.max) - int(info.min) + 1) + int(info.min)).astype(dtype).reshape(shape)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("chunks,compression,opts", COMPRESSIONS, ids=repr)
def test_every_type_and_compression_both_ways(tmp, dtype, chunks, compression, opts):
    if compression == "szip" and np.dtype(dtype).kind == "S":
        pytest.skip("szip codes numbers")
    data = sample(dtype)
    with nqx.File(tmp / "t.nqx", "w") as f:
        f.create_dataset("v", data.shape, dtype, chunks=chunks, compression=compression,
                         compression_opts=opts, data=data)
    with nqx.File(tmp / "t.nqx") as f:
        ds = f.datasets["v"]
        assert ds.dtype == np.dtype(dtype) and ds.dtype.isnative
        assert ds.chunks == chunks
        assert ds.compression == compression
        if opts is not None:
            assert ds.compression_opts == opts
        np.testing.assert_array_equal(ds[...], data)


def test_jpeg_dataset_is_close(tmp):
    y, x = np.mgrid[0:64, 0:48]
    data = (100 + 60 * np.sin(y / 9.0) * np.cos(x / 7.0)).astype("u1")
    with nqx.File(tmp / "j.nqx", "w") as f:
        f.create_dataset("img", data.shape, "u1", chunks=(32, 48), compression="jpeg",
                         compression_opts=90, data=data)
    with nqx.File(tmp / "j.nqx") as f:
        ds = f.datasets["img"]
        assert (ds.compression, ds.compression_opts) == ("jpeg", 90)
        got = ds[...].astype(int)
    assert np.abs(got - data).mean() < 3


ATTRS = [("text", "degrees K"), ("one", np.float32(2.5)), ("many", np.arange(5, dtype="i2")),
         ("pyint", 7), ("pyfloat", 0.125), ("u4", np.array([1, 2**32 - 1], "u4"))]


def test_attributes_keep_types_and_values(tmp):
    with nqx.File(tmp / "a.nqx", "w") as f:
        ds = f.create_dataset("v", (3,), "f4", dims=["x"], data=[1, 2, 3])
        for name, value in ATTRS:
            ds.attrs[name] = value
        f.attrs["title"] = "a run"
    with nqx.File(tmp / "a.nqx") as f:
        attrs = dict(f.datasets["v"].attrs)
        assert f.attrs["title"] == "a run"
        assert f.datasets["v"].dims == ("x",)
    assert list(attrs) == [name for name, _ in ATTRS]
    for name, value in ATTRS:
        np.testing.assert_array_equal(attrs[name], value)
    assert isinstance(attrs["text"], str)
    assert attrs["one"].dtype == np.float32 and np.ndim(attrs["one"]) == 0
    assert attrs["many"].dtype == np.int16
    assert attrs["pyint"].dtype == np.int32


def test_dimension_scales_are_coordinates(tmp):
    with nqx.File(tmp / "s.nqx", "w") as f:
        ds = f.create_dataset("t", (4, 3), "f4", dims=("lat", "lon"), data=np.ones((4, 3)))
        ds.set_dim_scale(0, np.array([10.0, 20.0, 30.0, 40.0]))
    with nqx.File(tmp / "s.nqx") as f:
        assert list(f.datasets) == ["t"]
        coords = f.datasets["t"].coords
    assert list(coords) == ["lat"]
    np.testing.assert_array_equal(coords["lat"], [10, 20, 30, 40])


def test_closed_file_and_read_only_file_raise(tmp):
    with nqx.File(tmp / "c.nqx", "w") as f:
        ds = f.create_dataset("v", (3,), "i4", data=[1, 2, 3])
    for use in (lambda: ds[0], lambda: f.attrs["x"], lambda: list(f.datasets), lambda: ds.dims):
        with pytest.raises(nqx.Error):
            use()
    # A dataset holds its file open.
    assert nqx.File(tmp / "c.nqx")["v"][2] == 3
    with nqx.File(tmp / "c.nqx") as f:
        with pytest.raises(nqx.Error):
            f.datasets["v"][0] = 5
        with pytest.raises(nqx.Error):
            f.create_dataset("w", (2,), "i4")


@pytest.mark.parametrize("mode,exists,code", [("r", False, 1), ("r+", False, 1), ("r", True, 26)])
def test_open_failures_carry_code_and_stack(tmp, mode, exists, code):
    path = tmp / "x.nqx"
    if exists:
        path.write_bytes(b"not an nqx file at all")
    with pytest.raises(nqx.Error) as info:
        nqx.File(path, mode)
    assert isinstance(info.value, OSError)
    assert info.value.code == code == info.value.errno
    if exists:
        assert path.read_bytes() == b"not an nqx file at all"


C_WRITER = r"""
#include <stdio.h>
#include "mfnqx.h"
#define N 6
#define M 4
static int fail(const char *what) { fprintf(stderr, "%s failed: %d\n", what, HEvalue(1)); return 1; }
int main(int argc, char **argv) {
    int32_t sd = SDstart(argv[1], NQX_SD_CREATE);
    if (sd == -1) return fail("SDstart");
    int32_t dims[2] = {N, M}, start[2] = {0, 0};
    int32_t types[] = {NQX_NT_INT8, NQX_NT_UINT8, NQX_NT_INT16, NQX_NT_UINT16, NQX_NT_INT32,
                       NQX_NT_UINT32, NQX_NT_FLOAT32, NQX_NT_FLOAT64};
    const char *names[] = {"i1", "u1", "i2", "u2", "i4", "u4", "f4", "f8"};
    for (int t = 0; t < 8; t++) {
        int32_t sds = SDcreate(sd, names[t], types[t], 2, dims);
        if (sds == -1) return fail("SDcreate");
        union { int8_t i1[N*M]; uint8_t u1[N*M]; int16_t i2[N*M]; uint16_t u2[N*M]; int32_t i4[N*M];
                uint32_t u4[N*M]; float f4[N*M]; double f8[N*M]; } v;
        for (int i = 0; i < N * M; i++) {
            switch (t) {  /* value i*3 - 5 of each type (wrapping for the unsigned ones) */
            case 0: v.i1[i] = (int8_t)(i * 3 - 5); break;
            case 1: v.u1[i] = (uint8_t)(i * 3 - 5); break;
            case 2: v.i2[i] = (int16_t)(i * 3 - 5); break;
            case 3: v.u2[i] = (uint16_t)(i * 3 - 5); break;
            case 4: v.i4[i] = i * 3 - 5; break;
            case 5: v.u4[i] = (uint32_t)(i * 3 - 5); break;
            case 6: v.f4[i] = (float)(i * 3 - 5) / 4; break;
            case 7: v.f8[i] = (double)(i * 3 - 5) / 4; break;
            }
        }
        if (SDwritedata(sds, start, NULL, dims, &v) == -1) return fail("SDwritedata");
        if (SDsetattr(sds, "note", NQX_NT_CHAR8, 5, "from C") == -1) return fail("SDsetattr");
        if (SDendaccess(sds) == -1) return fail("SDendaccess");
    }
    return SDend(sd) == -1 ? fail("SDend") : 0;
}
"""


def test_datasets_written_by_a_c_program_read_back(tmp):
    exe = build_c_program(C_WRITER, tmp)
    subprocess.run([str(exe), str(tmp / "c.nqx")], check=True)
    i = np.arange(24)
    with nqx.File(tmp / "c.nqx") as f:
        assert list(f.datasets) == ["i1", "u1", "i2", "u2", "i4", "u4", "f4", "f8"]
        for name, ds in f.datasets.items():
            expected = (i * 3 - 5).astype(name).reshape(6, 4)
            if name[0] == "f":
                expected = expected / 4
            assert ds.dtype == np.dtype(name)
            np.testing.assert_array_equal(ds[...], expected)
            assert ds.attrs["note"] == "from "


def test_dataset_written_by_the_fortran_binding_reads_back(tmp):
    # tests/fbridge/write_array.f90: A(i, j, k) = i + 10 j + 100 k, a Fortran
    # DIMENSION(4, 3, 2) REAL array, chunked 2 x 3 x 1 with deflate level 6.
    from conftest import run_program
    run_program("fbridge_write_array", tmp / "f.nqx")
    k, j, i = np.meshgrid(np.arange(1, 3), np.arange(1, 4), np.arange(1, 5), indexing="ij")
    with nqx.File(tmp / "f.nqx") as f:
        ds = f.datasets["temperature"]
        assert ds.shape == (2, 3, 4) and ds.dtype == np.float32
        assert ds.chunks == (1, 3, 2)
        assert (ds.compression, ds.compression_opts) == ("gzip", 6)
        np.testing.assert_array_equal(ds[...], i + 10 * j + 100 * k)
        np.testing.assert_array_equal(ds[1, ::-1, 1:3], (i + 10 * j + 100 * k)[1, ::-1, 1:3])


def test_rank_zero_dataset_holds_one_value(tmp):
    with nqx.File(tmp / "z.nqx", "w") as f:
        ds = f.create_dataset("one", (), "f8")
        ds[...] = 2.75
    with nqx.File(tmp / "z.nqx") as f:
        ds = f.datasets["one"]
        assert ds.shape == () and ds[()] == 2.75 and np.asarray(ds) == 2.75
        with pytest.raises(IndexError):
            ds[0]


def test_files_left_to_garbage_collection_give_their_identifiers_back(tmp):
    import gc
    with nqx.File(tmp / "g.nqx", "w") as f:
        f.create_dataset("v", (2,), "i4", data=[4, 5])
    # Far more files than may be open at once, none closed explicitly.
    for _ in range(3000):
        f = nqx.File(tmp / "g.nqx")
        assert f.datasets["v"][1] == 5
        del f
    gc.collect()


@pytest.mark.parametrize("make", [
    lambda: np.broadcast_to(np.arange(4, dtype="i4"), (3, 4)),
    lambda: np.arange(24, dtype="i4").reshape(3, 8)[:, ::2],
    lambda: np.zeros((3, 5), "i4"),
], ids=["broadcast", "strided", "wrong size"])
def test_the_extension_refuses_buffers_it_cannot_use_whole(tmp, make):
    # The low-level call, below the dataset's own conversions.
    from nqx import _nqx
    with nqx.File(tmp / "b.nqx", "w") as f:
        ds = f.create_dataset("v", (3, 4), "i4", data=np.zeros((3, 4)))
        with pytest.raises(ValueError):
            _nqx.sd_writedata(ds._id, ds.number_type, [0, 0], [1, 1], [3, 4], make())
        with pytest.raises(ValueError):
            _nqx.sd_readdata(ds._id, ds.number_type, [0, 0], [1, 1], [3, 4], np.empty((4, 3), "i4")[:, :2])
