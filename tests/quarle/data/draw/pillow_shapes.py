#!/usr/bin/python3
"""Renders the reference drawings of tests/quarle/render_peer_test.cpp with
Pillow's ImageDraw (an independent rasteriser) as 64x64 grey PGM files.
Run from this folder: /usr/bin/python3 pillow_shapes.py"""
from PIL import Image, ImageDraw

SIZE = 64
QUAD = [(10, 10), (50, 14), (40, 50), (15, 40)]


def canvas():
    image = Image.new("L", (SIZE, SIZE), 255)
    return image, ImageDraw.Draw(image)


def filled_polygon():
    image, draw = canvas()
    draw.polygon(QUAD, fill=0)
    return image


def stroked_polygon():
    image, draw = canvas()
    draw.line(QUAD + [QUAD[0]], fill=0, width=3, joint="curve")
    return image


def circle():
    image, draw = canvas()
    draw.ellipse([12, 12, 52, 52], fill=0)
    return image


def dashed_line():
    image, draw = canvas()
    # Dashes of 6 with gaps of 4 along y = 32 from x = 5 to 59, width 3.
    x = 5
    while x < 59:
        draw.line([(x, 32), (min(x + 6, 59), 32)], fill=0, width=3)
        x += 10
    return image


def clipped_rectangle():
    image, draw = canvas()
    mask = Image.new("L", (SIZE, SIZE), 0)
    ImageDraw.Draw(mask).ellipse([12, 12, 52, 52], fill=255)
    black = Image.new("L", (SIZE, SIZE), 0)
    box = Image.new("L", (SIZE, SIZE), 0)
    ImageDraw.Draw(box).rectangle([0, 0, 40, 63], fill=255)
    image.paste(black, (0, 0), Image.composite(mask, Image.new("L", (SIZE, SIZE), 0), box))
    return image


for name, make in [("filled_polygon", filled_polygon), ("stroked_polygon", stroked_polygon),
                   ("circle", circle), ("dashed_line", dashed_line),
                   ("clipped_rectangle", clipped_rectangle)]:
    make().save(name + ".pgm")
