#!/usr/bin/python3
# Makes exif_mm.jpg and exif_ii.jpg with Pillow: a 16x8 picture whose Exif
# block, big-endian ("MM") in the one and little-endian ("II") in the other,
# holds Make, Model, Orientation and Software. Run in this folder;
# tests/coders/jpeg_test.cpp reads the files.
from PIL import Image

picture = Image.new("RGB", (16, 8))
picture.putdata([(x * 16, y * 32, 128) for y in range(8) for x in range(16)])
for name, endian in (("exif_mm.jpg", ">"), ("exif_ii.jpg", "<")):
    exif = Image.Exif()
    exif.endian = endian
    exif[0x010F] = "Pictorvane Test Camera"
    exif[0x0110] = "PV-1"
    exif[0x0112] = 6
    exif[0x0131] = "Pillow"
    picture.save(name, "JPEG", quality=90, exif=exif.tobytes())
