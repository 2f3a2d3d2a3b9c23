#!/usr/bin/env python3
"""Benchmarks of the Python package nqx, each against a baseline:

  whole    a 512 MiB float32 chunked dataset read into NumPy, against
           numpy.fromfile of the same raw big-endian bytes plus byteswap();
  slab     a slab touching about 1% of it: bytes read (the process's read
           count) and time, against the whole read;
  threads  four Python threads reading four files, against one thread
           reading them one after another;
  mfdata   open_mfdataset of 16 files of 64 MiB and a mean over them on a
           local cluster of 4 worker processes, against 1 worker.

Run with the package on the path, e.g.
    PYTHONPATH=build/release/python python3 bench/bench_python.py [whole slab threads mfdata]
Files go under $TMPDIR (else /tmp) and are removed at the end.  Each figure is
the best of a few runs on a warm page cache."""

import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np

import nqx

MiB = 1 << 20
ROWS, COLS = 8192, 16384          # 512 MiB of float32
CHUNK = (64, COLS)                # 4 MiB chunks, 128 of them
REPEAT = 3


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bytes_read():
    """Bytes this process has read through system calls so far."""
    with open("/proc/self/io") as stream:
        for line in stream:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def write_dataset(path, rows, cols, chunk, seed=0):
    with nqx.File(path, "w") as f:
        ds = f.create_dataset("v", (rows, cols), "f4", chunks=chunk, dims=("y", "x"))
        block = np.arange(chunk[0] * cols, dtype="f4").reshape(chunk[0], cols) + seed
        for r in range(0, rows, chunk[0]):
            ds[r:r + chunk[0]] = block + r


def bench_whole(scratch):
    path, raw = os.path.join(scratch, "big.nqx"), os.path.join(scratch, "big.raw")
    write_dataset(path, ROWS, COLS, CHUNK)
    with nqx.File(path) as f:
        f.datasets["v"][...].astype(">f4").tofile(raw)
    with nqx.File(path) as f:
        ds = f.datasets["v"]
        t_nqx = best(lambda: ds[...])
    t_raw = best(lambda: np.fromfile(raw, dtype=">f4").byteswap())
    print(f"whole: nqx {ROWS * COLS * 4 / MiB / t_nqx:8.0f} MiB/s ({t_nqx:.3f} s); "
          f"fromfile+byteswap {ROWS * COLS * 4 / MiB / t_raw:8.0f} MiB/s ({t_raw:.3f} s); "
          f"ratio {t_nqx / t_raw:.2f}x")
    os.remove(raw)
    return path, t_nqx


def bench_slab(scratch, path=None, t_whole=None):
    if path is None:
        path = os.path.join(scratch, "big.nqx")
        write_dataset(path, ROWS, COLS, CHUNK)
    with nqx.File(path) as f:
        ds = f.datasets["v"]
        if t_whole is None:
            t_whole = best(lambda: ds[...])
        # Rows 128 to 210: 1% of the values, in the two chunks of rows 128 to 255.
        key = (slice(128, 210), slice(None))
        before = bytes_read()
        ds[key]
        read = bytes_read() - before

    def fresh_slab():
        # A file opened anew each time: no chunk kept from an earlier read.
        with nqx.File(path) as f:
            f.datasets["v"][key]
    t_slab = best(fresh_slab, repeat=10)
    total = ROWS * COLS * 4
    touched = 2 * CHUNK[0] * COLS * 4
    print(f"slab:  {82 / ROWS:.1%} of the values; read {read / MiB:.1f} MiB "
          f"({read / total:.2%} of the data, the touched chunks hold {touched / MiB:.0f} MiB); "
          f"{t_slab * 1000:.1f} ms = {t_slab / t_whole:.2%} of the whole read")


def bench_threads(scratch):
    rows = 2048                                       # 128 MiB a file
    paths = [os.path.join(scratch, f"t{i}.nqx") for i in range(4)]
    for i, p in enumerate(paths):
        write_dataset(p, rows, COLS, CHUNK, seed=i)

    def read(p):
        with nqx.File(p) as f:
            f.datasets["v"][...]

    def one_thread():
        for p in paths:
            read(p)

    def four_threads():
        threads = [threading.Thread(target=read, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t1, t4 = best(one_thread), best(four_threads)
    size = 4 * rows * COLS * 4 / MiB
    print(f"threads: 1 thread {size / t1:8.0f} MiB/s; 4 threads {size / t4:8.0f} MiB/s; "
          f"speed-up {t1 / t4:.2f}x (the libraries run one call at a time today)")


def bench_mfdata(scratch):
    import xarray as xr
    from distributed import Client, LocalCluster

    rows = 1024                                       # 64 MiB a file, in 16 MiB chunks:
    paths = [os.path.join(scratch, f"run_{i:02d}.nqx") for i in range(16)]
    for i, p in enumerate(paths):                     # a Dask task per chunk
        write_dataset(p, rows, COLS, (256, COLS), seed=i)

    def mean_on(workers):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            def run():
                with xr.open_mfdataset(paths, engine="nqx", combine="nested", concat_dim="run",
                                       parallel=True, chunks={}) as ds:
                    return float(ds["v"].mean().compute())
            run()  # workers warm: imports, page cache
            return best(run)

    t1, t4 = mean_on(1), mean_on(4)
    print(f"mfdata: 16 x 64 MiB mean: 1 worker {t1:.2f} s; 4 workers {t4:.2f} s; speed-up {t1 / t4:.2f}x")


def main(argv):
    which = argv or ["whole", "slab", "threads", "mfdata"]
    scratch = tempfile.mkdtemp(prefix="bench_python_", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        path = t_whole = None
        if "whole" in which:
            path, t_whole = bench_whole(scratch)
        if "slab" in which:
            bench_slab(scratch, path, t_whole)
        if "threads" in which:
            bench_threads(scratch)
        if "mfdata" in which:
            bench_mfdata(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
