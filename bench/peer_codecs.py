#!/usr/bin/python3
"""Peer figures for bench/png_bench, jpeg_bench and gif_bench: Pillow, OpenCV
and sharp decoding and encoding the same pictures, single-threaded, in
processor time (the best of three):

  PNG decode of our PNG of the photo, PNG encode of the photo at zlib level 6
    (adaptive filters);
  JPEG decode of our JPEG of the photo (quality 90), JPEG encode at quality 90
    with whole chroma (4:4:4) as ours (OpenCV 4.6 cannot choose: 4:2:0);
  GIF decode of our GIF of gif_bench's 4000x3000 palette picture, GIF encode
    of that picture (Pillow only: OpenCV has no GIF coder, and sharp would
    quantize a picture it cannot take as palette indexes);
  TIFF LZW decode of our TIFF of the photo (LZW with the horizontal
    predictor), TIFF LZW encode of the photo with that predictor (Pillow,
    OpenCV and sharp);
  BMP decode of a 24-bit BMP of the photo (seed 7, as bmp_bench's);
  reads from a file: each file bench/file_bench.cpp leaves in
    /tmp/pictorvane_files (BMP, PPM, PNG, JPEG, TIFF of the photo), opened and
    decoded by name as a caller does (rows "file NAME"; warm, as our loop).

  /usr/bin/python3 bench/peer_codecs.py [FOLDER] [--json]

FOLDER holds png_q75.png, jpeg_q90.jpg, gif_image.gif and tiff_lzw.tif (bench/compare.py
writes them there with our encoders); without it the files jpeg_bench and
png_bench leave in /tmp are used (pictorvane_photo.png and .jpg), and the GIF
is Pillow's own.
"""
import io
import os

import numpy as np

from peer_common import Report, gif_frame, have, photo, raw_file, run_sharp


def inputs(folder):
    if folder:
        names = ["png_q75.png", "jpeg_q90.jpg", "gif_image.gif", "tiff_lzw.tif"]
        paths = [os.path.join(folder, name) for name in names]
    else:
        paths = ["/tmp/pictorvane_photo.png", "/tmp/pictorvane_photo.jpg", None,
                 "/tmp/pictorvane_photo_lzw.tif"]
    files = {}
    for kind, path in zip(["png", "jpeg", "gif", "tiff"], paths):
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                files[kind] = f.read()
    return files


def bmp_of_photo():
    """A 24-bit BMP of bmp_bench's photo (seed 7), written by Pillow."""
    from PIL import Image
    out = io.BytesIO()
    Image.fromarray(photo(7)).save(out, "BMP")
    return out.getvalue()


FILE_FOLDER = "/tmp/pictorvane_files"


def road_files():
    """The files of bench/file_bench.cpp that are there, by name."""
    try:
        names = sorted(os.listdir(FILE_FOLDER))
    except OSError:
        return []
    return [(name, os.path.join(FILE_FOLDER, name)) for name in names]


def pillow(report, files, array):
    from PIL import Image
    photo_image = Image.fromarray(array)
    indexes, palette = gif_frame()
    frame = Image.fromarray(indexes, "P")
    frame.putpalette(palette)

    def decode(data):
        image = Image.open(io.BytesIO(data))
        image.load()

    def read_file(path):
        with Image.open(path) as image:
            image.load()

    def encode(image, fmt, **options):
        out = io.BytesIO()
        image.save(out, fmt, **options)
        return out.getvalue()

    if "gif" not in files:
        files = dict(files, gif=encode(frame, "GIF", optimize=False))
    for kind, name in [("png", "PNG decode"), ("jpeg", "JPEG decode"), ("gif", "GIF decode"),
                       ("tiff", "TIFF LZW decode")]:
        if kind in files:
            report.time("Pillow", name, lambda: decode(files[kind]))
    bmp = bmp_of_photo()
    report.time("Pillow", "BMP decode 24-bit", lambda: decode(bmp))
    for name, path in road_files():
        report.time("Pillow", "file " + name, lambda: read_file(path))
    report.time("Pillow", "PNG encode level 6",
                lambda: encode(photo_image, "PNG", compress_level=6))
    # Our JPEG at quality 90 keeps the chroma whole (4:4:4) and optimises its
    # Huffman tables (a second pass over every coefficient); so do Pillow and sharp.
    report.time("Pillow", "JPEG encode q90",
                lambda: encode(photo_image, "JPEG", quality=90, subsampling=0, optimize=True))
    report.time("Pillow", "GIF encode", lambda: encode(frame, "GIF", optimize=False))
    report.time("Pillow", "TIFF LZW encode",
                lambda: encode(photo_image, "TIFF", compression="tiff_lzw", tiffinfo={317: 2}))


def opencv(report, files, array):
    import cv2
    cv2.setNumThreads(1)
    bgr = np.ascontiguousarray(array[:, :, ::-1])
    for kind, name in [("png", "PNG decode"), ("jpeg", "JPEG decode"),
                       ("tiff", "TIFF LZW decode")]:
        if kind in files:
            data = np.frombuffer(files[kind], np.uint8)
            report.time("OpenCV", name, lambda: cv2.imdecode(data, cv2.IMREAD_COLOR))
    bmp = np.frombuffer(bmp_of_photo(), np.uint8)
    report.time("OpenCV", "BMP decode 24-bit", lambda: cv2.imdecode(bmp, cv2.IMREAD_COLOR))
    for name, path in road_files():
        report.time("OpenCV", "file " + name, lambda: cv2.imread(path, cv2.IMREAD_COLOR))
    # OpenCV writes LZW with the horizontal predictor.
    report.time("OpenCV", "TIFF LZW encode",
                lambda: cv2.imencode(".tiff", bgr, [cv2.IMWRITE_TIFF_COMPRESSION, 5]))
    report.time("OpenCV", "PNG encode level 6",
                lambda: cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6]))
    # No JPEG encode row: OpenCV 4.6 always halves the chroma (4:2:0), which is
    # not the work our encoder does.


SHARP = r"""
const raw = {raw: {width: 4000, height: 3000, channels: 3}};
const pixels = fs.readFileSync(args[0]);
const rows = [
  ['PNG encode level 6', () => sharp(pixels, raw).png({compressionLevel: 6, adaptiveFiltering: true}).toBuffer()],
  ['JPEG encode q90', () => sharp(pixels, raw).jpeg({quality: 90, chromaSubsampling: '4:4:4', optimiseCoding: true}).toBuffer()],
  ['TIFF LZW encode', () => sharp(pixels, raw).tiff({compression: 'lzw', predictor: 'horizontal'}).toBuffer()],
];
for (const [i, name] of [[1, 'PNG decode'], [2, 'JPEG decode'], [3, 'GIF decode'], [4, 'TIFF LZW decode']]) {
  if (args[i]) {
    const data = fs.readFileSync(args[i]);
    rows.push([name, () => sharp(data).raw().toBuffer()]);
  }
}
timeRows(rows);
"""


def main():
    report = Report()
    files = inputs(report.args[0] if report.args else None)
    array = photo(1)
    if have("PIL"):
        pillow(report, files, array)
    if have("cv2"):
        opencv(report, files, array)
    scratch = {kind: raw_file(np.frombuffer(data, np.uint8)) for kind, data in files.items()}
    path = raw_file(array)
    try:
        found = run_sharp(SHARP, path, *[scratch.get(kind, "") for kind in ["png", "jpeg", "gif", "tiff"]])
        for name, seconds in found.items():
            report.add("sharp", name, seconds)
    finally:
        for name in [path, *scratch.values()]:
            os.remove(name)
    report.finish()


if __name__ == "__main__":
    main()
