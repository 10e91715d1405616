#!/usr/bin/python3
# Checks that a file is a PNG (or SVG) image of the given size with something drawn in it.
import struct
import sys


def fail(message):
    print(f"image_check: {message}", file=sys.stderr)
    sys.exit(1)


def check_png(path, width, height):
    with open(path, "rb") as handle:
        head = handle.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: no PNG signature")
    length, kind = struct.unpack(">I4s", head[8:16])
    if kind != b"IHDR" or length != 13:
        fail(f"{path}: the first chunk is not IHDR")
    w, h = struct.unpack(">II", head[16:24])
    if (w, h) != (width, height):
        fail(f"{path}: {w}x{h} pixels, expected {width}x{height}")
    import matplotlib.image
    pixels = matplotlib.image.imread(path)
    if pixels.shape[:2] != (height, width):
        fail(f"{path}: decodes to {pixels.shape}, expected {height}x{width}")
    # A plot has ink on a white page: a good share of pixels differs from white.
    inked = (pixels[..., :3] < 0.9).any(axis=-1).mean()
    if not 0.02 < inked < 0.9:
        fail(f"{path}: {inked:.3f} of the pixels are inked")


def check_svg(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    if "<svg" not in text[:2000] or not text.rstrip().endswith("</svg>"):
        fail(f"{path}: not an SVG document")
    if text.count("<path") < 20:
        fail(f"{path}: hardly anything drawn")


if __name__ == "__main__":
    if sys.argv[1] == "png":
        check_png(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        check_svg(sys.argv[2])
