"""Compression names and options, spelt as h5py spells them where it has
them, and the library's types and parameter words."""

NONE, RLE, NBIT, SKPHUFF, DEFLATE, SZIP, JPEG = 0, 1, 2, 3, 4, 5, 7
SZIP_EC, SZIP_MSB, SZIP_NN = 4, 16, 32
SZIP_MAX_SCANLINE = 4096

NAMES = ("gzip", "szip", "nbit", "skphuff", "rle", "jpeg")


def describe(comp_type, words):
    """(name, options) of a library compression; (None, None) for none."""
    if comp_type == NONE:
        return None, None
    if comp_type == DEFLATE:
        return "gzip", words[0]
    if comp_type == SZIP:
        return "szip", ("nn" if words[0] & SZIP_NN else "ec", words[1])
    if comp_type == NBIT:
        return "nbit", {"start_bit": words[3], "bit_count": words[4],
                        "sign_ext": bool(words[1]), "fill_one": bool(words[2])}
    if comp_type == SKPHUFF:
        return "skphuff", words[0]
    if comp_type == RLE:
        return "rle", None
    if comp_type == JPEG:
        return "jpeg", words[0]
    return f"unknown ({comp_type})", tuple(words)


def parameters(compression, opts, dtype, chunk_shape):
    """(type, words) for the library from a name and its options; the data's
    dtype and the shape of one chunk (or of the whole data) fill in what the
    codecs need."""
    if compression is None:
        return NONE, []
    if isinstance(compression, int) and not isinstance(compression, bool) and 0 <= compression <= 9:
        compression, opts = "gzip", compression
    if compression == "gzip":
        level = 4 if opts is None else int(opts)
        if not 0 <= level <= 9:
            raise ValueError("gzip level must be 0 to 9")
        return DEFLATE, [level]
    if compression == "szip":
        coding, block = ("nn", 8) if opts is None else opts
        if coding not in ("nn", "ec"):
            raise ValueError("szip coding must be 'nn' or 'ec'")
        mask = SZIP_MSB | (SZIP_NN if coding == "nn" else SZIP_EC)
        scanline = min(int(chunk_shape[-1]) if chunk_shape else 1, SZIP_MAX_SCANLINE)
        return SZIP, [mask, int(block), dtype.itemsize * 8, scanline]
    if compression == "nbit":
        if opts is None:
            opts = {}
        if isinstance(opts, tuple):
            opts = dict(zip(("start_bit", "bit_count"), opts))
        bits = dtype.itemsize * 8
        start_bit = int(opts.get("start_bit", bits - 1))
        bit_count = int(opts.get("bit_count", bits))
        sign_ext = int(bool(opts.get("sign_ext", dtype.kind == "i")))
        return NBIT, [dtype.itemsize, sign_ext, int(bool(opts.get("fill_one", False))),
                      start_bit, bit_count]
    if compression == "skphuff":
        return SKPHUFF, [dtype.itemsize if opts is None else int(opts)]
    if compression == "rle":
        return RLE, []
    if compression == "jpeg":
        quality = 75 if opts is None else int(opts)
        rows, columns = (chunk_shape + (0, 0))[:2] if len(chunk_shape) == 2 else (0, 0)
        return JPEG, [quality, 1, rows, columns]
    raise ValueError(f"unknown compression {compression!r} (one of {', '.join(NAMES)})")
