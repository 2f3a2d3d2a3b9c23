"""HTML views for Jupyter: a file as tables of its contents, a dataset as its
description, an image as an inline PNG thumbnail with its palette applied."""

import base64
import html
import io

import numpy as np

THUMBNAIL = 256  # the longest side of an image's thumbnail, in pixels


def _table(headers, rows):
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def _compression(name, opts):
    return "" if name is None else (name if opts is None else f"{name} {opts}")


def _dataset_row(ds):
    return (ds.name, ds.shape, ds.dtype, ds.chunks or "", _compression(ds.compression, ds.compression_opts))


def file_html(f):
    if f.closed:
        return f"<p>closed nqx file {html.escape(f.path)}</p>"
    parts = [f"<div class='nqx-file'><p><b>{html.escape(f.path)}</b> (mode {f.mode})</p>",
             "<h4>Datasets</h4>",
             _table(("name", "shape", "dtype", "chunks", "compression"),
                    [_dataset_row(ds) for ds in f.datasets.values()])]
    images = f.images
    if images:
        parts += ["<h4>Images</h4>",
                  _table(("index", "ref", "shape", "palette", "compression"),
                         [(im.index, im.ref, im.shape, "yes" if im.palette is not None else "no",
                           im.compression or "") for im in images])]
        # The thumbnails go beside the table's text: raw HTML, not escaped.
        parts.append("<div>" + "".join(_thumbnail_tag(im) for im in images) + "</div>")
    vdatas = f.vdatas
    if vdatas:
        parts += ["<h4>Vdatas</h4>",
                  _table(("name", "ref", "records", "fields"),
                         [(v.name, v.ref, len(v), ", ".join(n for n, _, _ in v.fields)) for v in vdatas])]
    parts.append("</div>")
    return "".join(parts)


def dataset_html(ds):
    rows = [("shape", ds.shape), ("dtype", ds.dtype), ("dims", ", ".join(ds.dims)),
            ("chunks", ds.chunks or ""), ("compression", _compression(ds.compression, ds.compression_opts))]
    rows += [(f"attr {k}", v) for k, v in ds.attrs.items()]
    return f"<div class='nqx-dataset'><p><b>{html.escape(ds.name)}</b></p>{_table(('', ''), rows)}</div>"


def rgb_of(image):
    """The image as RGB: its palette applied to an 8-bit image (a grey ramp
    when it has none)."""
    pixels = image.read()
    if pixels.ndim == 3:
        return pixels
    palette = image.palette
    if palette is None:
        palette = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)
    return palette[pixels]


def png_thumbnail(image):
    """PNG bytes of the image scaled to at most THUMBNAIL pixels a side
    (whole pixels, never smoothed), or None without Pillow."""
    try:
        from PIL import Image as PILImage
    except ImportError:
        return None
    picture = PILImage.fromarray(rgb_of(image), "RGB")
    scale = max(picture.width, picture.height) / THUMBNAIL
    if scale > 1:
        picture = picture.resize((max(1, round(picture.width / scale)), max(1, round(picture.height / scale))),
                                 PILImage.NEAREST)
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


def _thumbnail_tag(image):
    png = png_thumbnail(image)
    if png is None:
        return f"<span>image {image.index}: {image.shape} (Pillow shows a thumbnail)</span>"
    data = base64.b64encode(png).decode("ascii")
    return (f"<img class='nqx-thumbnail' alt='image {image.index}' "
            f"style='image-rendering: pixelated; margin: 4px' src='data:image/png;base64,{data}'/>")


def image_html(image):
    return (f"<div class='nqx-image'><p>image {image.index} (ref {image.ref}): {image.shape}</p>"
            f"{_thumbnail_tag(image)}</div>")
