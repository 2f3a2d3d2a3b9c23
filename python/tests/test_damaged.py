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
    # Every failure names its reason (a clean-up after it must not clear it).
    assert not {p: r for p, r in results.items() if r == "nqx.Error 0"}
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


def test_mutated_files_raise_nqx_error_or_read(tmp):
    # Bytes changed at random (seeded) in files of every family.
    import random
    sources = [CORPUS / "datasets" / "chunked.nqx", CORPUS / "datasets" / "described.nqx",
               CORPUS / "rasters" / "images.nqx", CORPUS.parents[1] / "fixtures" / "objects.nqx"]
    rng = random.Random(7)
    files = []
    for source in sources:
        data = source.read_bytes()
        for k in range(60):
            mutated = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                mutated[rng.randrange(4, len(mutated))] = rng.randrange(256)
            path = tmp / f"{source.stem}_{k}.nqx"
            path.write_bytes(bytes(mutated))
            files.append(str(path))
    run = subprocess.run([sys.executable, "-c", WALKER, *files], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    results = json.loads(run.stdout)
    assert not {p: r for p, r in results.items() if r.startswith("other") or r == "nqx.Error 0"}
    assert any(r.startswith("nqx.Error") for r in results.values())


NON_UTF8_WRITER = r"""
#include "mfnqx.h"
int main(int argc, char **argv) {
    int32_t sd = SDstart(argv[1], NQX_SD_CREATE), dims[1] = {2}, start[1] = {0};
    int16_t v[2] = {1, 2};
    int32_t sds = SDcreate(sd, "\xe9t\xe9", NQX_NT_INT16, 1, dims);
    if (sds == -1 || SDwritedata(sds, start, 0, dims, v) == -1) return 1;
    if (SDsetattr(sds, "caf\xe9", NQX_NT_CHAR8, 3, "\xff\xfe!") == -1) return 1;
    return SDendaccess(sds) == -1 || SDend(sd) == -1;
}
"""


def test_names_that_are_not_utf8_come_through_as_surrogate_escapes(tmp):
    import nqx
    from conftest import build_c_program
    exe = build_c_program(NON_UTF8_WRITER, tmp)
    subprocess.run([str(exe), str(tmp / "n.nqx")], check=True)
    with nqx.File(tmp / "n.nqx") as f:
        (name,) = list(f.datasets)
        attrs = dict(f.datasets[name].attrs)
    assert name.encode("utf-8", "surrogateescape") == b"\xe9t\xe9"
    ((key, value),) = attrs.items()
    assert key.encode("utf-8", "surrogateescape") == b"caf\xe9"
    assert value.encode("utf-8", "surrogateescape") == b"\xff\xfe!"
