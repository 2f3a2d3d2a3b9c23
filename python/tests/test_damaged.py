"""Damaged and hostile files (the fuzz corpus) raise nqx.Error on the reads
they break, and never bring the interpreter down."""

import json
import subprocess
import sys

import pytest

from conftest import CORPUS

WALKER = r"""
import json, sys
import numpy as np
import nqx

def walk(path):
    # Every read the package offers; the first nqx.Error ends the walk.
    with nqx.File(path) as f:
        f.elements(); f.labels; f.descriptions; dict(f.attrs)
        for ds in f.datasets.values():
            np.asarray(ds); dict(ds.attrs); ds.coords; ds.dims; ds.chunks; ds.compression
        for im in f.images:
            im.read(); im.palette; im.compression; im.label
        for v in f.vdatas:
            v.read()
        for g in f.groups:
            g.groups; g.vdatas

results = {}
for path in sys.argv[1:]:
    try:
        walk(path)
        results[path] = "ok"
    except nqx.Error as e:
        results[path] = f"nqx.Error {e.code}"
    except Exception as e:
        results[path] = f"other {type(e).__name__}: {e}"
print(json.dumps(results))
"""


def corpus():
    return sorted(str(p) for p in CORPUS.rglob("*") if p.is_file())


def test_corpus_files_raise_nqx_error_or_read():
    files = corpus()
    assert files
    run = subprocess.run([sys.executable, "-c", WALKER, *files], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    results = json.loads(run.stdout)
    others = {p: r for p, r in results.items() if r.startswith("other")}
    assert not others
    # The damage of these families lies in what the package reads (the
    # special family's lies in element data, which no call here reads).
    damaged = {p: r for p, r in results.items()
               if "/damaged_" in p and ("/objects/" in p or "/rasters/" in p)}
    assert damaged and all(r.startswith("nqx.Error") for r in damaged.values()), damaged
    assert any(r.startswith("nqx.Error") for p, r in results.items() if "open_walk" in p)


@pytest.mark.parametrize("size", [0, 3, 4, 17])
def test_truncated_files_raise(tmp, size):
    import nqx
    good = next(p for p in CORPUS.rglob("chunked.nqx"))
    bad = tmp / "bad.nqx"
    bad.write_bytes(good.read_bytes()[:size])
    with pytest.raises(nqx.Error):
        with nqx.File(bad) as f:
            for ds in f.datasets.values():
                ds[...]
