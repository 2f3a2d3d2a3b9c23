"""Where the build put the programs and libraries, and helpers shared by the
tests: running a program of the suite, building a C program on the
libraries' contract."""

import os
import pathlib
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("NQX_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BUILD = pathlib.Path(os.environ.get("NQX_BUILD_DIR", SOURCE / "build" / "test"))
BIN = pathlib.Path(os.environ.get("NQX_BIN_DIR", BUILD / "bin"))
LIB = BUILD / "lib"
CORPUS = SOURCE / "tests" / "fuzz" / "corpus"


def run_program(name, *args, stdin=None, cwd=None):
    """Runs a program of the suite; its completed process (checked)."""
    exe = BIN / name
    if not exe.exists():
        pytest.skip(f"{name} is not built here")
    return subprocess.run([str(exe), *map(str, args)], input=stdin, cwd=cwd,
                          capture_output=True, check=True)


def build_c_program(source_text, workdir):
    """Compiles a C program against contract/ and the build's libraries."""
    if not (LIB / "libmfnqx.so").exists():
        pytest.skip("the shared libraries are not in this build")
    src = workdir / "prog.c"
    src.write_text(source_text)
    exe = workdir / "prog"
    subprocess.run(["cc", "-std=c11", "-I", str(SOURCE / "contract"), str(src), "-o", str(exe),
                    "-L", str(LIB), "-lmfnqx", "-lnqx", f"-Wl,-rpath,{LIB}"],
                   check=True, capture_output=True)
    return exe


@pytest.fixture
def tmp(tmp_path):
    return tmp_path
