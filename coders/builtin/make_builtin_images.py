#!/usr/bin/env python3
"""Generates builtin_images.h: the fill patterns and built-in pictures of the
PATTERN and QUARLE pseudo formats as C arrays of encoded images.

Every picture is our own, made here from formulas and simple drawing.
Run from anywhere: python3 coders/builtin/make_builtin_images.py
"""
import io
import math
import os
import random

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))


def pbm(rows):
    """A binary PBM (P4) of rows of 0/1 values (1 is black)."""
    height, width = len(rows), len(rows[0])
    out = bytearray(b"P4\n%d %d\n" % (width, height))
    for row in rows:
        for i in range(0, width, 8):
            byte = 0
            for bit in range(8):
                byte <<= 1
                if i + bit < width and row[i + bit]:
                    byte |= 1
            out.append(byte)
    return bytes(out)


def grid(width, height, test):
    return [[1 if test(x, y) else 0 for x in range(width)] for y in range(height)]


def transpose(rows):
    return [list(column) for column in zip(*rows)]


def lines(width, height, segments):
    """Pixels on straight segments, wrapped around the tile."""
    rows = [[0] * width for _ in range(height)]
    for (x0, y0), (x1, y1) in segments:
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            x = round(x0 + (x1 - x0) * i / steps)
            y = round(y0 + (y1 - y0) * i / steps)
            rows[y % height][x % width] = 1
    return rows


def bayer(n):
    """The n x n ordered-dither matrix (n a power of two), values 0..n*n-1."""
    if n == 1:
        return [[0]]
    half = bayer(n // 2)
    out = [[0] * n for _ in range(n)]
    for y in range(n):
        for x in range(n):
            base = 4 * half[y % (n // 2)][x % (n // 2)]
            out[y][x] = base + [[0, 2], [3, 1]][y * 2 // n][x * 2 // n]
    return out


def gray(level):
    matrix = bayer(32)
    # level percent of the pixels are white.
    return grid(32, 32, lambda x, y: matrix[y][x] >= level * 1024 // 100)


def shingle(left):
    def test(x, y):
        if y % 8 == 7:
            return True
        course = y // 8
        step = 7 - y % 8 if left else y % 8
        return x == (8 * course + step) % 24

    return grid(24, 24, test)


def arcs(width, height, radius):
    def test(x, y):
        for cx, cy in ((width / 2 - 0.5, -0.5), (-0.5, height / 2 - 0.5),
                       (width - 0.5, height / 2 - 0.5), (width / 2 - 0.5, height - 0.5)):
            d = math.hypot(x - cx, y - cy)
            if radius - 0.6 <= d < radius + 0.6 and y >= cy - 0.5:
                return True
        return False

    return grid(width, height, test)


def saw():
    return grid(16, 8, lambda x, y: y == (x if x < 8 else 15 - x))


def bricks():
    return grid(16, 16, lambda x, y: y % 8 == 0 or x == (0 if y < 8 else 8))


def checkerboard():
    image = Image.new("P", (30, 30))
    image.putpalette([255, 255, 255, 160, 160, 160] + [0] * 762)
    for y in range(30):
        for x in range(30):
            image.putpixel((x, y), (x // 10 + y // 10) % 2)
    return gif(image)


def gif(image):
    data = io.BytesIO()
    image.save(data, format="GIF", optimize=False)
    return data.getvalue()


def ppm(image):
    data = io.BytesIO()
    image.save(data, format="PPM")
    return data.getvalue()


def patterns():
    hexagon = [((0, 9), (5, 0)), ((5, 0), (15, 0)), ((15, 0), (20, 9)), ((20, 9), (15, 17)),
               ((15, 17), (5, 17)), ((5, 17), (0, 9)), ((20, 9), (29, 9))]

    def octagon(x, y):
        dx, dy = abs(x - 7.5), abs(y - 7.5)
        d = max(dx, dy, (dx + dy) * 0.7071)
        return 6.0 <= d < 7.2

    table = [
        ("BRICKS", "PBM", pbm(bricks())),
        ("CHECKERBOARD", "GIF", checkerboard()),
        ("CIRCLES", "PBM",
         pbm(grid(16, 16, lambda x, y: 5.8 <= math.hypot(x - 7.5, y - 7.5) < 7.0))),
        ("CROSSHATCH", "PBM", pbm(grid(8, 4, lambda x, y: x == 0 or y == 0))),
        ("CROSSHATCH30", "PBM",
         pbm(lines(8, 4, [((0, 0), (7, 3)), ((0, 3), (7, 0))]))),
        ("CROSSHATCH45", "PBM", pbm(grid(8, 8, lambda x, y: x == y or x + y == 7))),
        ("FISHSCALES", "PBM", pbm(arcs(16, 8, 8))),
    ]
    for level in range(0, 101, 5):
        table.append(("GRAY%d" % level, "PBM", pbm(gray(level))))
    table += [
        ("HEXAGONS", "PBM", pbm(lines(30, 18, hexagon))),
        ("HORIZONTAL", "PBM", pbm(grid(8, 4, lambda x, y: y == 0))),
        ("HORIZONTALSAW", "PBM", pbm(saw())),
        ("HS_BDIAGONAL", "PBM", pbm(grid(8, 8, lambda x, y: x + y == 7))),
        ("HS_CROSS", "PBM", pbm(grid(8, 8, lambda x, y: x == 3 or y == 3))),
        ("HS_DIAGCROSS", "PBM", pbm(grid(8, 8, lambda x, y: x == y or x + y == 7))),
        ("HS_FDIAGONAL", "PBM", pbm(grid(8, 8, lambda x, y: x == y))),
        ("HS_HORIZONTAL", "PBM", pbm(grid(8, 8, lambda x, y: y == 3))),
        ("HS_VERTICAL", "PBM", pbm(grid(8, 8, lambda x, y: x == 3))),
        ("LEFT30", "PBM", pbm(lines(8, 4, [((0, 0), (7, 3))]))),
        ("LEFT45", "PBM", pbm(grid(8, 8, lambda x, y: x == y))),
        ("LEFTSHINGLE", "PBM", pbm(shingle(True))),
        ("OCTAGONS", "PBM", pbm(grid(16, 16, octagon))),
        ("RIGHT30", "PBM", pbm(lines(8, 4, [((0, 3), (7, 0))]))),
        ("RIGHT45", "PBM", pbm(grid(8, 8, lambda x, y: x + y == 7))),
        ("RIGHTSHINGLE", "PBM", pbm(shingle(False))),
        ("SMALLFISHSCALES", "PBM", pbm(arcs(8, 8, 4))),
        ("VERTICAL", "PBM", pbm(grid(8, 8, lambda x, y: x == 0))),
        ("VERTICALBRICKS", "PBM", pbm(transpose(bricks()))),
        ("VERTICALLEFTSHINGLE", "PBM", pbm(transpose(shingle(True)))),
        ("VERTICALRIGHTSHINGLE", "PBM", pbm(transpose(shingle(False)))),
        ("VERTICALSAW", "PBM", pbm(transpose(saw()))),
    ]
    return table


def netscape():
    """The 216-colour cube: 18 x 12 swatches of 12 x 12 pixels."""
    image = Image.new("P", (216, 144))
    palette = []
    for i in range(216):
        palette += [51 * (i // 36), 51 * (i // 6 % 6), 51 * (i % 6)]
    image.putpalette(palette + [0] * (768 - len(palette)))
    for y in range(144):
        for x in range(216):
            image.putpixel((x, y), (y // 12) * 18 + x // 12)
    return gif(image)


def granite():
    """A speckled stone texture from a few octaves of value noise."""
    rng = random.Random(1999)
    size = 128
    layers = []
    for cells in (4, 8, 16, 32):
        lattice = [[rng.random() for _ in range(cells)] for _ in range(cells)]
        layers.append((cells, lattice))
    image = Image.new("P", (size, size))
    palette = []
    for i in range(64):
        v = 60 + i * 3
        palette += [min(255, v + 8), v, max(0, v - 10)]
    image.putpalette(palette + [0] * (768 - len(palette)))
    for y in range(size):
        for x in range(size):
            total, weight = 0.0, 0.0
            for octave, (cells, lattice) in enumerate(layers):
                fx, fy = x * cells / size, y * cells / size
                ix, iy = int(fx), int(fy)
                tx, ty = fx - ix, fy - iy
                a = lattice[iy % cells][ix % cells]
                b = lattice[iy % cells][(ix + 1) % cells]
                c = lattice[(iy + 1) % cells][ix % cells]
                d = lattice[(iy + 1) % cells][(ix + 1) % cells]
                value = (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty
                w = 0.6 ** octave
                total += value * w
                weight += w
            value = total / weight
            speck = rng.random()
            if speck < 0.05:
                value *= 0.45
            elif speck > 0.97:
                value = min(1.0, value * 1.4)
            image.putpixel((x, y), max(0, min(63, int(value * 64))))
    return gif(image)


def logo():
    """A weather vane over the library's name."""
    colours = [(255, 255, 255), (24, 48, 120), (200, 40, 40), (240, 190, 40), (90, 90, 90),
               (150, 190, 230)]
    image = Image.new("P", (640, 480), 0)
    palette = [c for colour in colours for c in colour]
    image.putpalette(palette + [0] * (768 - len(palette)))
    draw = ImageDraw.Draw(image)
    draw.ellipse((120, 40, 520, 440), fill=5)
    draw.rectangle((314, 110, 326, 400), fill=4)
    draw.polygon([(200, 180), (440, 180), (470, 200), (440, 220), (200, 220), (230, 200)], fill=2)
    draw.polygon([(160, 170), (230, 200), (160, 230), (185, 200)], fill=1)
    draw.polygon([(440, 160), (500, 200), (440, 240)], fill=1)
    for dx, dy, letter in ((0, -150, "N"), (150, 10, "E"), (0, 150, "S"), (-150, 10, "W")):
        draw.ellipse((300 + dx, 230 + dy, 340 + dx, 270 + dy), fill=3)
    draw.ellipse((305, 190, 335, 220), fill=3)
    font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
    try:
        font = ImageFont.truetype(font_path, 56)
    except OSError:
        font = ImageFont.load_default()
    text = "Pictorvane"
    box = draw.textbbox((0, 0), text, font=font)
    draw.text(((640 - (box[2] - box[0])) // 2, 405), text, fill=1, font=font)
    return gif(image)


def rose():
    """A red rose with two leaves, drawn from polar curves at 4x and reduced."""
    scale = 4
    width, height = 70 * scale, 46 * scale
    image = Image.new("RGB", (width, height), (248, 244, 236))
    draw = ImageDraw.Draw(image)
    cx, cy = 35 * scale, 18 * scale
    draw.line((cx, cy, cx - 2 * scale, 46 * scale), fill=(40, 110, 40), width=2 * scale)
    for sign in (-1, 1):
        leaf = [(cx - scale + sign * (4 + 12 * t) * scale,
                 (34 - 6 * t) * scale + sign * 0 - math.sin(math.pi * t) * 4 * scale)
                for t in [i / 20 for i in range(21)]]
        leaf += [(cx - scale + sign * (4 + 12 * t) * scale,
                  (34 - 6 * t) * scale + math.sin(math.pi * t) * 3 * scale)
                 for t in [i / 20 for i in range(20, -1, -1)]]
        draw.polygon(leaf, fill=(60, 140, 50))
    for layer in range(6):
        radius = (16 - layer * 2.4) * scale
        petals = 5 + layer % 2
        turn = layer * 0.6
        shade = 150 + layer * 18
        points = []
        for i in range(181):
            a = 2 * math.pi * i / 180
            r = radius * (0.75 + 0.25 * abs(math.cos(petals * (a + turn) / 2)))
            points.append((cx + r * math.cos(a), cy + 0.8 * r * math.sin(a)))
        draw.polygon(points, fill=(min(255, shade), 20 + layer * 6, 40 + layer * 4),
                     outline=(110, 10, 30))
    return ppm(image.resize((70, 46), Image.LANCZOS))


def c_array(name, data):
    out = ["static const unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        out.append("  " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",")
    out.append("};")
    return "\n".join(out)


def table_text(table_name, rows, prefix):
    out = []
    for name, _, data in rows:
        out.append(c_array(prefix + name, data))
    out.append("static const BuiltinImageRow %s[] = {" % table_name)
    for name, tag, _ in rows:
        out.append('  {"%s", "%s", %s%s, sizeof(%s%s)},' % (name, tag, prefix, name, prefix, name))
    out.append('  {"", "", nullptr, 0},')
    out.append("};")
    return "\n".join(out)


def main():
    pictures = [("LOGO", "GIF", logo()), ("GRANITE", "GIF", granite()),
                ("NETSCAPE", "GIF", netscape()), ("ROSE", "PPM", rose())]
    text = [
        "// Generated by coders/builtin/make_builtin_images.py: the fill patterns and",
        "// built-in pictures as encoded images. Edit the generator, not this file.",
        "// clang-format off",
        "#ifndef CODERS_BUILTIN_BUILTIN_IMAGES_H",
        "#define CODERS_BUILTIN_BUILTIN_IMAGES_H",
        "",
        "#include <cstddef>",
        "",
        "// One encoded image: its name, the format tag that decodes it, its bytes.",
        "struct BuiltinImageRow",
        "{",
        "  const char *name;",
        "  const char *format;",
        "  const unsigned char *data;",
        "  std::size_t length;",
        "};",
        "",
        "// The tables end with a row whose name is empty.",
        table_text("PatternImages", patterns(), "kPattern_"),
        "",
        table_text("BuiltinPictures", pictures, "kPicture_"),
        "",
        "#endif",
        "// clang-format on",
        "",
    ]
    with open(os.path.join(HERE, "builtin_images.h"), "w") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
