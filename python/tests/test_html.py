"""The HTML views: the file's tables, and image thumbnails that a headless
browser shows with their palette applied."""

import os
import subprocess

import numpy as np
import pytest

import nqx

CHROMIUM = "/usr/bin/chromium"


def distinct_palette():
    i = np.arange(256)
    return np.stack([(i * 37) % 256, (i * 91 + 50) % 256, (255 - i * 13) % 256], axis=1).astype(np.uint8)


@pytest.fixture
def image_file(tmp):
    pixels = ((np.arange(17 * 29) * 7) % 256).astype(np.uint8).reshape(17, 29)
    with nqx.File(tmp / "i.nqx", "w") as f:
        f.add_image(pixels, palette=distinct_palette(), compression="rle")
        f.create_dataset("d", (4, 5), "i2", chunks=(2, 5), compression="gzip", data=np.ones((4, 5)))
        f.create_vdata("v", np.zeros(2, dtype=[("a", "i4")]))
    return tmp / "i.nqx", distinct_palette()[pixels]


def test_file_html_lists_datasets_images_and_vdatas(image_file):
    with nqx.File(image_file[0]) as f:
        page = f._repr_html_()
    for text in ("<td>d</td>", "<td>(4, 5)</td>", "<td>int16</td>", "<td>(2, 5)</td>", "<td>gzip 4</td>",
                 "<td>rle</td>", "<td>v</td>", "data:image/png;base64,"):
        assert text in page


def find(shot, expected):
    """Where expected lies whole in shot, or None."""
    h, w, _ = expected.shape
    for y, x in zip(*np.nonzero(np.all(shot == expected[0, 0], axis=2))):
        if np.array_equal(shot[y:y + h, x:x + w], expected):
            return y, x
    return None


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed (Debian package chromium)")
def test_headless_browser_shows_the_thumbnail(tmp, image_file):
    PIL = pytest.importorskip("PIL.Image")
    with nqx.File(image_file[0]) as f:
        page = f.images[0]._repr_html_()
    (tmp / "page.html").write_text(
        "<!DOCTYPE html><html><body style='margin:0;background:#ff00ff'>" + page + "</body></html>")
    shot = tmp / "shot.png"
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--force-device-scale-factor=1",
                    "--hide-scrollbars", "--window-size=200,150", f"--screenshot={shot}",
                    (tmp / "page.html").as_uri()], capture_output=True, timeout=120)
    pixels = np.asarray(PIL.open(shot).convert("RGB"))
    assert find(pixels, image_file[1]) is not None


def test_large_images_are_scaled_to_the_thumbnail_size_in_whole_pixels(tmp):
    import base64
    import io
    import re
    PIL = pytest.importorskip("PIL.Image")
    rgb = np.zeros((300, 600, 3), np.uint8)
    rgb[:, 300:] = (250, 10, 10)
    with nqx.File(tmp / "big.nqx", "w") as f:
        f.add_image(rgb)
    with nqx.File(tmp / "big.nqx") as f:
        page = f.images[0]._repr_html_()
    png = base64.b64decode(re.search(r"base64,([^']+)'", page).group(1))
    thumb = np.asarray(PIL.open(io.BytesIO(png)).convert("RGB"))
    assert thumb.shape == (128, 256, 3)
    assert {tuple(p) for p in thumb.reshape(-1, 3)} == {(0, 0, 0), (250, 10, 10)}
