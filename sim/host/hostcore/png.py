"""Decides whether a file is a PNG that the box's picture loader could decode."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"

# colour type -> (allowed bit depths, samples per pixel)
_COLOUR_TYPES = {
    0: ((1, 2, 4, 8, 16), 1),   # grey
    2: ((8, 16), 3),            # RGB
    3: ((1, 2, 4, 8), 1),       # palette
    4: ((8, 16), 2),            # grey + alpha
    6: ((8, 16), 4),            # RGBA
}

# Adam7 passes: (x start, y start, x step, y step)
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


class NotPNG(Exception):
    pass


def _scanlines_size(width, height, bits_per_pixel):
    return height * (1 + (width * bits_per_pixel + 7) // 8)


def _expected_size(width, height, bits_per_pixel, interlaced):
    if not interlaced:
        return _scanlines_size(width, height, bits_per_pixel)
    total = 0
    for x0, y0, dx, dy in _ADAM7:
        w = (width - x0 + dx - 1) // dx if width > x0 else 0
        h = (height - y0 + dy - 1) // dy if height > y0 else 0
        if w and h:
            total += _scanlines_size(w, h, bits_per_pixel)
    return total


def decode_header(data):
    """Check a whole PNG file's bytes; return (width, height) or raise NotPNG."""
    if not data.startswith(SIGNATURE):
        raise NotPNG("no PNG signature")
    pos = len(SIGNATURE)
    header = None
    palette = False
    idat = []
    seen_end = False
    while pos < len(data):
        if pos + 8 > len(data):
            raise NotPNG("truncated chunk header")
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_at = pos + 8 + length
        if len(body) != length or crc_at + 4 > len(data):
            raise NotPNG(f"truncated {ctype!r} chunk")
        (crc,) = struct.unpack(">I", data[crc_at:crc_at + 4])
        if zlib.crc32(ctype + body) & 0xFFFFFFFF != crc:
            raise NotPNG(f"bad CRC in {ctype!r} chunk")
        pos = crc_at + 4
        if header is None and ctype != b"IHDR":
            raise NotPNG("first chunk is not IHDR")
        if ctype == b"IHDR":
            if header is not None or length != 13:
                raise NotPNG("bad IHDR")
            header = struct.unpack(">IIBBBBB", body)
        elif ctype == b"PLTE":
            palette = True
        elif ctype == b"IDAT":
            idat.append(body)
        elif ctype == b"IEND":
            seen_end = True
            break
    if header is None:
        raise NotPNG("no IHDR")
    if not seen_end:
        raise NotPNG("no IEND")
    width, height, depth, colour, compression, filtering, interlace = header
    if not (0 < width < 2 ** 31 and 0 < height < 2 ** 31):
        raise NotPNG("bad dimensions")
    if colour not in _COLOUR_TYPES or depth not in _COLOUR_TYPES[colour][0]:
        raise NotPNG("bad bit depth / colour type")
    if compression != 0 or filtering != 0 or interlace not in (0, 1):
        raise NotPNG("bad compression, filter or interlace method")
    if colour == 3 and not palette:
        raise NotPNG("palette image without PLTE")
    if not idat:
        raise NotPNG("no image data")
    try:
        raw = zlib.decompress(b"".join(idat))
    except zlib.error as exc:
        raise NotPNG(f"image data does not inflate: {exc}") from None
    bpp = depth * _COLOUR_TYPES[colour][1]
    if len(raw) < _expected_size(width, height, bpp, interlace == 1):
        raise NotPNG("image data too short")
    return width, height


def read_png(path):
    """(width, height) of a decodable PNG file, or None for anything else; never raises."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except (OSError, ValueError):
        return None
    try:
        return decode_header(data)
    except NotPNG:
        return None
