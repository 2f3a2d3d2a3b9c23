"""Images, palettes, vdatas, vgroups, annotations and the element directory,
judged by what the programs of the suite and the committed fixtures hold."""

import re
import shutil

import numpy as np
import pytest

import nqx
from conftest import BIN, SOURCE, run_program

FIXTURES = SOURCE / "tests" / "fixtures"


def test_fixture_annotations_vdata_and_vgroups():
    # What tests/fixtures/fixture_contents.h says objects.nqx holds.
    with nqx.File(FIXTURES / "objects.nqx") as f:
        assert f.labels == ["fixture file label"]
        assert f.descriptions == ["fixture file description"]
        assert f.label_of(500, 7) == "label of 500/7"
        assert f.description_of(500, 7) == "description of 500/7"
        assert f.label_of(500, 8) is None
        (vdata,) = f.vdatas
        assert vdata.name == "xy" and len(vdata) == 5
        assert [(name, order) for name, _, order in vdata.fields] == [("X", 1), ("Y", 2), ("N", 3)]
        records = vdata.read()
        groups = {g.name: g for g in f.groups}
        (root,) = f.roots
        root_vdatas = [v.name for v in root.vdatas]
        root_groups = [g.name for g in root.groups]
    i = np.arange(5)
    np.testing.assert_array_equal(records["X"], 1.5 * i - 2)
    np.testing.assert_array_equal(records["Y"], np.stack([i * 1000 - 1, -i], axis=1))
    assert records["Y"].dtype == np.int16
    assert list(records["N"]) == [bytes([97 + k, 98, 48 + k]) for k in range(5)]
    assert set(groups) == {"grid", "cell"}
    assert root.name == "grid" and root.group_class == "mesh"
    assert root_vdatas == ["xy"]
    assert root_groups == ["cell"] and groups["cell"].members == []


SETFORGE = [
    ("X=f,Y=2s", "1.5 2 3\n-4.25 5 -6\n0 32767 -32768\n",
     [("X", "f4", 1), ("Y", "i2", 2)]),
    ("A=l,B=b,C=3c", "7 -3 abc\n-2000000000 127 xyz\n",
     [("A", "i4", 1), ("B", "i1", 1), ("C", "S3", 1)]),
    ("V=4l", "1 2 3 4 5 6 7 8 9 10 11 12", [("V", "i4", 4)]),
]


def parse_records(text, layout):
    """The records of setforge's text input, parsed here: values in field
    order; a character field of order n takes n characters of one word."""
    words, records = text.split(), []
    while words:
        record = []
        for _, kind, order in layout:
            if kind.startswith("S"):
                record.append(words.pop(0).encode())
            elif order == 1:
                record.append(float(words.pop(0)) if kind[0] == "f" else int(words.pop(0)))
            else:
                record.append([int(words.pop(0)) for _ in range(order)])
        records.append(tuple(record))
    return records


@pytest.mark.parametrize("fmt,text,layout", SETFORGE, ids=[c[0] for c in SETFORGE])
def test_setforge_vdatas_equal_the_text(tmp, fmt, text, layout):
    path = tmp / "v.nqx"
    run_program("setforge", path, "tbl", fmt, stdin=text.encode())
    with nqx.File(path) as f:
        (vdata,) = f.vdatas
        got = vdata.read()
    assert vdata.name == "tbl"
    expected = parse_records(text, layout)
    assert len(got) == len(expected)
    for (name, kind, order), column in zip(layout, zip(*expected)):
        if kind.startswith("S"):
            assert list(got[name]) == list(column)
        else:
            np.testing.assert_array_equal(got[name], np.array(column, dtype=kind))


def test_setforge_groups_form_the_tree(tmp):
    path = tmp / "g.nqx"
    run_program("setforge", path, "grid")
    run_program("setforge", path, "sub")
    run_program("setforge", path, "tri", "P=3l", stdin=b"1 2 3 4 5 6")
    with nqx.File(path) as f:
        refs = {g.name: g.ref for g in f.groups}
        vref = f.vdatas[0].ref
    run_program("setforge", path, "-l", refs["grid"], refs["sub"], vref)
    with nqx.File(path) as f:
        (root,) = f.roots
        assert root.name == "grid"
        assert root.members == [(1965, refs["sub"]), (1962, vref)]
        assert [g.name for g in root.groups] == ["sub"]
        np.testing.assert_array_equal(root.vdatas[0].read()["P"], [[1, 2, 3], [4, 5, 6]])


VDATA_ARRAYS = [
    np.array([(1, 2.5, b"ab"), (-7, 1e300, b"xyz")], dtype=[("i", "<i4"), ("d", ">f8"), ("s", "S3")]),
    np.array([([1, 2, 3], 4)], dtype=[("v", "u2", (3,)), ("w", "i1")]),
    np.zeros(0, dtype=[("f", "f4")]),
]


@pytest.mark.parametrize("array", VDATA_ARRAYS, ids=["mixed", "subarray", "empty"])
def test_create_vdata_round_trips(tmp, array):
    with nqx.File(tmp / "c.nqx", "w") as f:
        f.create_vdata("t", array)
    with nqx.File(tmp / "c.nqx") as f:
        (vdata,) = f.vdatas
        got = vdata.read()
    assert vdata.name == "t" and got.dtype.names == array.dtype.names
    for name in array.dtype.names:
        np.testing.assert_array_equal(got[name], array[name])
        assert got[name].dtype.isnative


def palette(seed):
    return ((np.arange(768) * (seed * 7 + 3)) % 256).astype(np.uint8).reshape(256, 3)


def image(height, width, seed):
    return ((np.arange(height * width) * (seed + 1) // 3) % 256).astype(np.uint8).reshape(height, width)


def test_imgstack_output_equals_the_stacked_images(tmp):
    a = [image(8, 12, k) for k in range(2)]
    b = [image(8, 12, k + 5) for k in range(3)]
    for name, images in (("a.nqx", a), ("b.nqx", b)):
        with nqx.File(tmp / name, "w") as f:
            for im in images:
                f.add_image(im, palette=palette(1))
    run_program("imgstack", "a.nqx", "b.nqx", "-o", "out.nqx", cwd=tmp)
    with nqx.File(tmp / "out.nqx") as f:
        (stack,) = f.datasets.values()
        np.testing.assert_array_equal(stack[...], np.stack(a + b))
        np.testing.assert_array_equal(stack[1:4, ::-3, 5], np.stack(a + b)[1:4, ::-3, 5])


def test_rawimport_images_read_back_through_images(tmp):
    one, two, pal = image(6, 10, 1), image(6, 10, 2), palette(3)
    (tmp / "one.raw").write_bytes(one.tobytes())
    (tmp / "two.raw").write_bytes(two.tobytes())
    # A raw palette file is planar: 256 reds, 256 greens, 256 blues.
    (tmp / "pal.raw").write_bytes(pal.T.tobytes())
    run_program("rawimport", 10, 6, "out.nqx", "-p", "pal.raw", "-r", "one.raw", "-c", "two.raw", cwd=tmp)
    with nqx.File(tmp / "out.nqx") as f:
        images = f.images
        assert [im.shape for im in images] == [(6, 10), (6, 10)]
        assert [im.compression for im in images] == [None, "rle"]
        for im, raw in zip(images, (one, two)):
            np.testing.assert_array_equal(np.asarray(im), raw)
            np.testing.assert_array_equal(im.palette, pal)


def test_rasterdump_writes_the_images_added_here(tmp):
    first, second = image(5, 7, 4), image(3, 9, 6)
    with nqx.File(tmp / "in.nqx", "w") as f:
        f.add_image(first, palette=palette(2), compression="rle")
        f.add_image(second)
    run_program("rasterdump", "in.nqx", "-r", "img#.raw", "-p", "pal#.raw", cwd=tmp)
    assert (tmp / "img001.raw").read_bytes() == first.tobytes()
    assert (tmp / "img002.raw").read_bytes() == second.tobytes()
    assert (tmp / "pal001.raw").read_bytes() == palette(2).T.tobytes()


@pytest.mark.parametrize("compression,palette_seed", [(None, 1), ("rle", None), ("imcomp", 2)])
def test_eight_bit_images_both_ways(tmp, compression, palette_seed):
    pal = None if palette_seed is None else palette(palette_seed)
    data = image(16, 20, 3)
    with nqx.File(tmp / "i.nqx", "w") as f:
        f.add_image(data, palette=pal, compression=compression)
    with nqx.File(tmp / "i.nqx") as f:
        (im,) = f.images
        assert im.compression == compression
        got = im.read()
        if pal is None:
            assert im.palette is None
        else:
            np.testing.assert_array_equal(im.palette, pal)
    if compression == "imcomp":
        # Lossy: every 4x4 block holds at most two palette indices.
        assert all(len(np.unique(got[y:y + 4, x:x + 4])) <= 2 for y in range(0, 16, 4) for x in range(0, 20, 4))
    else:
        np.testing.assert_array_equal(got, data)


def test_colour_images_both_ways(tmp):
    y, x = np.mgrid[0:24, 0:32]
    rgb = np.dstack([x * 8, y * 10, (x + y) * 4]).astype(np.uint8)
    with nqx.File(tmp / "c.nqx", "w") as f:
        f.add_image(rgb)
        f.add_image(rgb, compression="jpeg", quality=95)
    with nqx.File(tmp / "c.nqx") as f:
        plain, jpeg = f.images
        assert plain.shape == jpeg.shape == (24, 32, 3)
        assert (plain.compression, jpeg.compression) == (None, "jpeg")
        np.testing.assert_array_equal(plain.read(), rgb)
        assert np.abs(jpeg.read().astype(int) - rgb).mean() < 4


def parse_long_listing(text):
    """(tag, ref) -> (length, storage) from `elemlist -l -s`."""
    out, tag, last = {}, None, None
    kinds = {"Compressed Element": "compressed", "Chunked Element": "chunked",
             "Linked Block": "linked", "External File": "external"}
    for line in text.splitlines():
        if m := re.search(r"\(tag (\d+)\)$", line):
            tag = int(m.group(1))
        elif m := re.match(r"\tRef no +(\d+)\t +(\d+) bytes", line):
            last = (tag, int(m.group(1)))
            out[last] = (int(m.group(2)), "plain")
        elif last and (kind := next((v for k, v in kinds.items() if line.lstrip().startswith(k)), None)):
            out[last] = (out[last][0], kind)
    return out


def parse_offsets(text):
    return [tuple(map(int, m.groups())) for m in
            re.finditer(r"tag +(\d+) ref +(\d+) +offset +(-?\d+) +length +(-?\d+)", text)]


@pytest.mark.parametrize("name", ["elements.nqx", "compressed.nqx", "chunked.nqx", "objects.nqx"])
def test_elements_match_the_element_lister(tmp, name):
    for extra in ("elements.ext",):
        shutil.copy(FIXTURES / extra, tmp / extra)
    shutil.copy(FIXTURES / name, tmp / name)
    listing = parse_long_listing(run_program("elemlist", "-l", "-s", name, cwd=tmp).stdout.decode())
    directory = [d for d in parse_offsets(run_program("elemlist", "-d", name, cwd=tmp).stdout.decode()) if d[0] != 1]
    with nqx.File(tmp / name) as f:
        elements = f.elements()
    assert {(e.tag, e.ref): (e.length, e.storage) for e in elements} == listing
    assert [(e.tag, e.ref, e.offset) for e in elements] == [d[:3] for d in directory]


def corpus_files():
    return sorted(p for p in (SOURCE / "tests" / "fuzz" / "corpus").rglob("*") if p.is_file())


LABELLED_IMAGE_WRITER = r"""
#include <string.h>
#include "nqx.h"
int main(int argc, char **argv) {
    unsigned char pixels[6 * 4];
    for (int i = 0; i < 24; i++) pixels[i] = (unsigned char)(i * 10);
    if (DFR8addimage(argv[1], pixels, 6, 4, NQX_RASTER_COMP_NONE) == -1) return 1;
    uint16_t ref = DFR8lastref();
    if (DFR8addimage(argv[1], pixels, 6, 4, NQX_RASTER_COMP_RLE) == -1) return 1;
    const char *desc = "an evening sky, twice as wide as high";
    return DFANputlabel(argv[1], 306, ref, "sunset") == -1 ||
           DFANputdesc(argv[1], 306, ref, desc, (int32_t)strlen(desc)) == -1;
}
"""


def test_image_labels_and_descriptions_written_in_c(tmp):
    import subprocess
    from conftest import build_c_program
    exe = build_c_program(LABELLED_IMAGE_WRITER, tmp)
    subprocess.run([str(exe), str(tmp / "l.nqx")], check=True)
    with nqx.File(tmp / "l.nqx") as f:
        first, second = f.images
        assert (first.label, first.description) == ("sunset", "an evening sky, twice as wide as high")
        assert first.name == "sunset"
        assert (second.label, second.description, second.compression) == (None, None, "rle")
        for im in (first, second):
            assert im.shape == (4, 6) and im.palette is None
            np.testing.assert_array_equal(im.read(), (np.arange(24) * 10).reshape(4, 6))
