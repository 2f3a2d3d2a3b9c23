"""The xarray backend: entry point, magic-number guess, lazy slab reads,
Dask chunks on the file's chunking, netCDF migration, many files on a
distributed cluster."""

import numpy as np
import pytest

import nqx

xr = pytest.importorskip("xarray")

TEMP = np.arange(6 * 8 * 10, dtype="f4").reshape(6, 8, 10) / 3 - 7
LAT = np.linspace(-50, 50, 8)


def write_run(path, offset=0.0):
    with nqx.File(path, "w") as f:
        f.attrs["title"] = "model run"
        f.attrs["version"] = np.int32(3)
        t = f.create_dataset("temp", TEMP.shape, "f4", chunks=(2, 4, 5), compression="gzip",
                             dims=("time", "lat", "lon"), data=TEMP + offset)
        t.attrs["units"] = "K"
        t.attrs["valid_range"] = np.array([-100, 100], "f4")
        t.set_dim_scale(1, LAT)
        f.create_dataset("mask", (8, 10), "u1", dims=("lat", "lon"), data=(TEMP[0] > 0).astype("u1"))
        f.create_dataset("count", (6,), "i4", dims=("time",), data=np.arange(6) * 10)
    return path


@pytest.fixture
def run_file(tmp):
    return write_run(tmp / "run.nqx")


def test_entry_point_is_registered():
    assert "nqx" in xr.backends.list_engines()


@pytest.mark.parametrize("engine", ["nqx", None])
def test_open_dataset_names_dims_attrs_coords(run_file, engine):
    with xr.open_dataset(run_file, engine=engine) as ds:
        assert set(ds.data_vars) == {"temp", "mask", "count"}
        assert ds["temp"].dims == ("time", "lat", "lon")
        assert ds.attrs == {"title": "model run", "version": 3}
        assert ds["temp"].attrs["units"] == "K"
        np.testing.assert_array_equal(ds["temp"].attrs["valid_range"], [-100, 100])
        np.testing.assert_array_equal(ds["lat"].values, LAT)
        assert "lat" in ds.coords
        np.testing.assert_array_equal(ds["temp"].values, TEMP)


def test_guess_can_open_reads_the_magic_number(tmp, run_file):
    entry = xr.backends.list_engines()["nqx"]
    other = tmp / "other.nqx"
    other.write_bytes(b"\x89PNG\r\n\x1a\n")
    assert entry.guess_can_open(run_file)
    assert not entry.guess_can_open(other)
    assert not entry.guess_can_open(tmp / "missing.nqx")


SLABS = [dict(time=2), dict(time=slice(1, 5, 2), lon=slice(None, None, -3)), dict(lat=-1, lon=[1, 4, 7]),
         dict(time=slice(4, 0, -1), lat=slice(2, 3)), dict(time=slice(None, None, -2), lon=[0, 9, 3])]


@pytest.mark.parametrize("sel", SLABS, ids=repr)
def test_variables_are_lazy_and_index_like_numpy(run_file, sel):
    with xr.open_dataset(run_file, engine="nqx") as ds:
        assert not ds["temp"].variable._in_memory
        got = ds["temp"].isel(**sel).values
    key = tuple(sel.get(d, slice(None)) for d in ("time", "lat", "lon"))
    expected = TEMP
    for axis, k in reversed(list(enumerate(key))):
        expected = np.take(expected, np.arange(TEMP.shape[axis])[k], axis=axis)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("chunks", [{}, "auto"])
def test_dask_chunks_follow_the_file(run_file, chunks):
    pytest.importorskip("dask")
    with xr.open_dataset(run_file, engine="nqx", chunks=chunks) as ds:
        temp = ds["temp"].data
        assert type(temp).__module__.startswith("dask")
        if chunks == {}:
            assert temp.chunksize == (2, 4, 5)
        else:
            assert all(c % f == 0 or c == n for c, f, n in zip(temp.chunksize, (2, 4, 5), TEMP.shape))
        np.testing.assert_allclose(float(ds["temp"].mean().compute()), TEMP.mean(), rtol=1e-6)


def test_drop_variables(run_file):
    with xr.open_dataset(run_file, engine="nqx", drop_variables=["mask", "count"]) as ds:
        assert set(ds.data_vars) == {"temp"}


def test_to_netcdf_reads_back_in_netcdf4(tmp, run_file):
    netCDF4 = pytest.importorskip("netCDF4")
    with xr.open_dataset(run_file, engine="nqx") as ds:
        ds.to_netcdf(tmp / "out.nc")
    with netCDF4.Dataset(tmp / "out.nc") as nc:
        assert nc.title == "model run" and nc.version == 3
        assert set(nc.variables) == {"temp", "mask", "count", "lat"}
        assert nc["temp"].dimensions == ("time", "lat", "lon")
        assert nc["temp"].units == "K"
        np.testing.assert_array_equal(nc["temp"][:], TEMP)
        np.testing.assert_array_equal(nc["mask"][:], (TEMP[0] > 0).astype("u1"))
        np.testing.assert_array_equal(nc["lat"][:], LAT)
        assert nc["count"].dtype == np.int32


def test_open_mfdataset_on_a_distributed_cluster(tmp):
    distributed = pytest.importorskip("distributed")
    paths = [write_run(tmp / f"run_{i}.nqx", offset=100.0 * i) for i in range(4)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with xr.open_mfdataset([str(p) for p in paths], engine="nqx", combine="nested",
                               concat_dim="run", parallel=True, chunks={}) as ds:
            temp = ds["temp"].values
            mean = ds["temp"].mean("run").compute().values
    one_by_one = []
    for p in paths:
        with nqx.File(p) as f:
            one_by_one.append(f.datasets["temp"][...])
    np.testing.assert_array_equal(temp, np.stack(one_by_one))
    np.testing.assert_allclose(mean, np.mean(one_by_one, axis=0), rtol=1e-6)


def test_threads_reading_one_file_do_not_crash(run_file):
    from concurrent.futures import ThreadPoolExecutor
    with nqx.File(run_file) as f:
        ds = f.datasets["temp"]
        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda t: ds[t % 6], range(64)))
    for t, values in enumerate(got):
        np.testing.assert_array_equal(values, TEMP[t % 6])


def test_threads_failing_on_their_own_files_get_their_own_errors(tmp):
    from concurrent.futures import ThreadPoolExecutor
    (tmp / "text.nqx").write_bytes(b"plain text, no magic number")
    cases = [(tmp / "missing.nqx", 1), (tmp / "text.nqx", 26)] * 32

    def attempt(case):
        try:
            nqx.File(case[0])
        except nqx.Error as e:
            return e.code, e.stack
        return None

    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(attempt, cases))
    for (path, code), result in zip(cases, got):
        assert result is not None and result[0] == code
        assert f"NQX error {code}:" in result[1]


def test_cf_attributes_are_decoded_lazily(tmp):
    path = tmp / "cf.nqx"
    with nqx.File(path, "w") as f:
        t = f.create_dataset("time", (4,), "i4", dims=("time",), data=[0, 1, 2, 31])
        t.attrs["units"] = "days since 2000-01-01"
        v = f.create_dataset("level", (4,), "i2", dims=("time",), data=[10, 20, -1, 40])
        v.attrs["scale_factor"] = np.float32(0.5)
        v.attrs["_FillValue"] = np.int16(-1)
    with xr.open_dataset(path, engine="nqx") as ds:
        assert not ds["level"].variable._in_memory
        np.testing.assert_array_equal(ds["time"].values, np.array(
            ["2000-01-01", "2000-01-02", "2000-01-03", "2000-02-01"], dtype="datetime64[ns]"))
        np.testing.assert_array_equal(ds["level"].values, [5, 10, np.nan, 20])
    with xr.open_dataset(path, engine="nqx", decode_cf=False) as raw:
        np.testing.assert_array_equal(raw["level"].values, [10, 20, -1, 40])


def test_data_strings_become_cf_attributes(tmp):
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp / "s.nqx"
    with nqx.File(path, "w") as f:
        ds = f.create_dataset("p", (3,), "f4", dims=("x",), data=[1, 2, 3])
        ds.set_strings(label="surface pressure", unit="hPa")
        ds.set_strings(format="F8.2")
        assert ds.strings == {"label": "surface pressure", "unit": "hPa", "format": "F8.2", "coordsys": ""}
        other = f.create_dataset("q", (3,), "f4", dims=("x",), data=[4, 5, 6])
        other.set_strings(unit="m")
        other.attrs["units"] = "km"
    with xr.open_dataset(path, engine="nqx") as xds:
        assert xds["p"].attrs == {"long_name": "surface pressure", "units": "hPa", "format": "F8.2"}
        assert xds["q"].attrs == {"units": "km"}
        xds.to_netcdf(tmp / "s.nc")
    with netCDF4.Dataset(tmp / "s.nc") as nc:
        assert (nc["p"].long_name, nc["p"].units) == ("surface pressure", "hPa")
