#!/usr/bin/python3
"""Writes fuzz seeds in variants the library's own encoders do not produce,
and for decoders without an encoder of ours: made with independent
implementations (Pillow, with Little CMS for colour profiles; scipy; netpbm)
and by hand:
    /usr/bin/python3 fuzz/oracle_seeds.py fuzz/corpus
"""
import io
import os
import struct
import sys

from PIL import Image

root = sys.argv[1] if len(sys.argv) > 1 else 'fuzz/corpus'


def write(tag, name, data):
    # FITS pads its header and its data to blocks of 2880 bytes.
    assert len(data) < (6000 if tag == 'FITS' else 4096), (tag, name, len(data))
    os.makedirs(os.path.join(root, tag), exist_ok=True)
    with open(os.path.join(root, tag, name), 'wb') as f:
        f.write(data)


def save(tag, name, im, **options):
    out = io.BytesIO()
    im.save(out, **options)
    write(tag, name, out.getvalue())
    return out.getvalue()


rgb = Image.new('RGB', (7, 5))
for y in range(5):
    for x in range(7):
        rgb.putpixel((x, y), (x * 36, y * 50, (x * y * 9) % 256))
pal = rgb.quantize(6)
gray = rgb.convert('L')
bw = rgb.convert('1')
rgba = rgb.convert('RGBA')
rgba.putalpha(Image.linear_gradient('L').resize((7, 5)))

save('GIF', 'pillow-interlaced.gif', pal, format='GIF', interlace=True)
save('GIF', 'pillow-transparent.gif', pal, format='GIF', transparency=2)
second = pal.copy()
second.putpixel((1, 1), 0)
save('GIF', 'pillow-two-frames.gif', pal, format='GIF', save_all=True,
     append_images=[second], duration=50, loop=0, disposal=2)

save('PNG', 'pillow-palette-trns.png', pal, format='PNG', transparency=1)
save('PNG', 'pillow-gray-alpha.png', rgba.convert('LA'), format='PNG')
save('PNG', 'pillow-16bit.png', gray.convert('I;16'), format='PNG')
save('PNG', 'pillow-1bit.png', bw, format='PNG')
save('PNG', 'pillow-rgba.png', rgba, format='PNG')

save('JPEG', 'pillow-progressive.jpg', rgb, format='JPEG', progressive=True, quality=80)
save('JPEG', 'pillow-gray.jpg', gray, format='JPEG')
save('JPEG', 'pillow-cmyk.jpg', rgb.convert('CMYK'), format='JPEG')

save('TGA', 'pillow-rle.tga', rgb, format='TGA', compression='tga_rle')
save('TGA', 'pillow-palette-rle.tga', pal, format='TGA', compression='tga_rle')
save('TGA', 'pillow-gray.tga', gray, format='TGA')
save('TGA', 'pillow-rgba.tga', rgba, format='TGA')

save('PCX', 'pillow-rgb.pcx', rgb, format='PCX')
save('PCX', 'pillow-1bit.pcx', bw, format='PCX')
save('PCX', 'pillow-gray.pcx', gray.resize((3, 2)), format='PCX')

save('SGI', 'pillow-rgb.sgi', rgb, format='SGI')
save('SGI', 'pillow-gray.sgi', gray, format='SGI')
save('SGI', 'pillow-rgba.sgi', rgba, format='SGI')

# DCX: a table of page offsets ending in 0, then PCX pages.
page = io.BytesIO()
rgb.resize((3, 2)).save(page, format='PCX')
page = page.getvalue()
write('DCX', 'hand-one-page.dcx', struct.pack('<III', 0x3ADE68B1, 12, 0) + page)
write('DCX', 'hand-two-pages.dcx',
      struct.pack('<IIII', 0x3ADE68B1, 16, 16 + len(page), 0) + page + page)

# Decoders that no encoder of ours feeds: netpbm's writers, and Pillow's icons.
import subprocess

ppm = io.BytesIO()
rgb.save(ppm, format='PPM')
pgm = io.BytesIO()
gray.save(pgm, format='PPM')


def netpbm(tag, name, command, source):
    out = subprocess.run(command, input=source.getvalue(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    write(tag, name, out)


netpbm('XWD', 'netpbm-rgb.xwd', ['pnmtoxwd'], ppm)
netpbm('XWD', 'netpbm-gray.xwd', ['pnmtoxwd'], pgm)
netpbm('FITS', 'netpbm-gray.fits', ['pnmtofits'], pgm)
netpbm('RLE', 'netpbm-rgb.rle', ['pnmtorle'], ppm)
netpbm('RLE', 'netpbm-gray.rle', ['pnmtorle'], pgm)

icon = save('ICON', 'pillow-two-sizes.ico', rgba.resize((16, 16)), format='ICO',
            sizes=[(16, 16), (8, 8)])
# A cursor is an icon file of type 2.
write('CUR', 'pillow-type2.cur', icon[:2] + struct.pack('<H', 2) + icon[4:])


# Decoders of formats nobody here writes: small files built by hand, the same
# layouts as the coder tests build (tests/coders/TAG_test.cpp).
def be16(v):
    return struct.pack('>H', v & 0xFFFF)


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def le32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


# ART: width and height after two zero bytes each, rows of bits padded to
# 16 bits; the file is exactly that long.
def art(width, height, rows):
    return (b'\0\0' + le16(width) + b'\0\0' + le16(height) + b''.join(rows))


write('ART', 'hand-9x2.art', art(9, 2, [b'\x80\x80', b'\x55\x00']))
write('ART', 'hand-17x3.art', art(17, 3, [b'\xf0\x0f\x80\0', b'\xaa\x55\x00\0',
                                         b'\x01\x02\x80\0']))


# CUT: width, height, a reserved word, then rows of runs, each with its byte
# count and an ending 0; the depth comes from the first row's length.
def cut(width, rows):
    out = le16(width) + le16(len(rows)) + le16(0)
    for runs in rows:
        out += le16(len(runs) + 1) + bytes(runs) + b'\0'
    return out


write('CUT', 'hand-1bit.cut', cut(16, [[0x02, 0xf0, 0x0f]] * 2))
write('CUT', 'hand-4bit-runs.cut', cut(16, [[0x88, 0x12], [0x88, 0x34]]))
write('CUT', 'hand-8bit-literal-and-run.cut', cut(16, [[0x04, 9, 8, 7, 6, 0x8c, 200]] * 3))


# PIX: big-endian width, height, two unused words, bits per pixel; runs of
# (count, gray) or (count, blue, green, red) that cross rows; frames follow.
def pix(width, height, bits, runs):
    return be16(width) + be16(height) + b'\0' * 4 + be16(bits) + bytes(runs)


write('PIX', 'hand-bgr.pix', pix(2, 2, 24, [3, 10, 20, 30, 1, 1, 2, 3]))
write('PIX', 'hand-gray-then-bgr.pix',
      pix(3, 1, 8, [2, 7, 1, 9]) + pix(1, 1, 24, [1, 5, 6, 7]))


# RLA: a 740-byte header with the window (left, right, bottom, top), the
# channel and matte counts and a description, then a table of scanline
# offsets (bottom row first) and per scanline one record of runs per channel.
def rla(left, right, bottom, top, channels, mattes, scanlines, description=b''):
    head = bytearray(740)
    for at, v in ((8, left), (10, right), (12, bottom), (14, top), (20, channels),
                  (22, mattes)):
        head[at:at + 2] = be16(v)
    head[272:272 + len(description)] = description
    rows = len(scanlines)
    body = b''
    offsets = []
    for records in scanlines:
        offsets.append(740 + 4 * rows + len(body))
        for record in records:
            body += be16(len(record)) + bytes(record)
    table = b''.join(struct.pack('>I', o) for o in reversed(offsets))
    return bytes(head) + table + body


def rla_literal(samples):
    return [256 - len(samples)] + samples


write('RLA', 'hand-matte-runs.rla',
      rla(5, 6, -3, -2, 0, 1, [[[1, 10], [0, 20, 0, 21], [1, 30], [1, 255]],
                               [rla_literal([1, 2]), rla_literal([3, 4]),
                                rla_literal([5, 6]), rla_literal([0, 128])]],
          b'a comment'))
write('RLA', 'hand-rgb-literal.rla',
      rla(0, 2, 0, 0, 3, 0, [[rla_literal([1, 2, 3]), rla_literal([4, 5, 6]),
                              rla_literal([7, 8, 9])]]))


# SCT: a 2048-byte header ("CT", the picture type at 80, rows and columns as
# text at 1056 and 1070), then the cyan, magenta, yellow and black planes row
# by row, each padded to an even length.
def sct(kind, rows, columns, planes):
    head = bytearray(2048)
    head[0:2] = b'CT'
    head[80:82] = kind
    head[1056:1056 + len(rows)] = rows
    head[1070:1070 + len(columns)] = columns
    return bytes(head) + planes


write('SCT', 'hand-3x1-odd.sct',
      sct(b'CT', b'1', b'3', b'\x00\x10\xffp\x01\x02\x03p\x04\x05\x06p\x07\x08\x09p'))
write('SCT', 'hand-2x2-lower.sct', sct(b'ct', b'2', b'2', bytes(range(16))))


# TIM: the identifier 0x10, flags (the pixel mode, 8 with a colour table),
# the table block, then the image block: its length, position, width in
# 16-bit units, height and the data.
def tim_block(mode, clut, width, height, data):
    out = le32(mode | (8 if clut else 0))
    if clut:
        out += le32(12 + 2 * len(clut)) + le32(0) + le16(len(clut)) + le16(1)
        out += b''.join(le16(w) for w in clut)
    return out + le32(12 + len(data)) + le32(0) + le16(width) + le16(height) + bytes(data)


def tim(*blocks):
    return b''.join(le32(0x10) + b for b in blocks)


write('TIM', 'hand-4bit-table.tim',
      tim(tim_block(0, list(range(0, 0x7fff, 0x0842))[:16], 1, 2, [0x21, 0x43, 0xf0, 0x0f])))
# An 8-bit table has 256 entries.
write('TIM', 'hand-8bit-table.tim',
      tim(tim_block(1, [(i * 0x0421) & 0x7fff for i in range(256)], 1, 2, [0, 1, 2, 255])))
write('TIM', 'hand-16bit-two-frames.tim',
      tim(tim_block(2, [], 3, 1, [0x1f, 0, 0xe0, 0x03, 0, 0x7c]),
          tim_block(2, [], 1, 1, [0xff, 0x7f])))
write('TIM', 'hand-24bit.tim', tim(tim_block(3, [], 3, 2, list(range(12)))))


# WPG: a 16-byte header (level 1 or 2), then records: level 1 ones a type and
# a length, level 2 ones a class byte, a type, an extension and a length.
def wpg_length(n):
    return bytes([n]) if n < 0xFF else b'\xff' + le16(n)


def wpg_header(level):
    return b'\xffWPC' + le32(18) + le16(0x1600) + le16(level) + le16(0) + le16(0) + le16(0)


def wpg1(kind, contents):
    return bytes([kind]) + wpg_length(len(contents)) + contents


def wpg2(kind, contents):
    return b'\0' + bytes([kind]) + wpg_length(0) + wpg_length(len(contents)) + contents


def wpg_palette(colours, level):
    entry = (lambda c: bytes([c >> 16 & 255, c >> 8 & 255, c & 255])) if level == 1 else \
        (lambda c: bytes([c >> 16 & 255, c >> 8 & 255, c & 255, 0]))
    contents = le16(0) + le16(len(colours)) + b''.join(entry(c) for c in colours)
    return wpg1(0x0E, contents) if level == 1 else wpg2(0x0C, contents)


def wpg_bitmap1(columns, rows, depth, data):
    return wpg1(0x0B, le16(columns) + le16(rows) + le16(depth) + le16(0) + le16(0) + bytes(data))


def wpg_bitmap2(columns, rows, depth_code, compression, data):
    return wpg2(0x0E, le16(columns) + le16(rows) + bytes([depth_code, compression]) + bytes(data))


write('WPG', 'hand-level1-8bit-rle.wpg',
      wpg_header(1) + wpg_palette([0x0A0000, 0x140000, 0x1E0000, 0x280000], 1) +
      wpg_bitmap1(3, 3, 8, [0x03, 0x00, 0x01, 0x02, 0x83, 0x03, 0x00, 0x01]))
write('WPG', 'hand-level1-1bit.wpg',
      wpg_header(1) + wpg_palette([0, 0xffffff], 1) + wpg_bitmap1(8, 1, 1, [0x01, 0xAA]))
five = [0x010000, 0x020000, 0x030000, 0x040000, 0x050000]
write('WPG', 'hand-level2-raw.wpg',
      wpg_header(2) + wpg_palette(five, 2) + wpg_bitmap2(2, 2, 4, 0, [1, 2, 3, 4]))
write('WPG', 'hand-level2-packed.wpg',
      wpg_header(2) + wpg_palette(five, 2) +
      wpg_bitmap2(4, 3, 4, 1, [0x7D, 0x02, 0x81, 0x01, 0x02, 0xFE, 0x00, 0x7F, 0x00, 0xFF, 0x00]))


# SFW: a baseline JPEG with its marker codes moved down by 0x20 (0x10 for
# the application segment), "SFW94A" and ten zero bytes in front and the
# Huffman table segments left out. PWP: a package of such slides, each with
# its length 12 bytes before its mark.
def to_sfw(jpeg):
    codes = {0xC0: 0xA0, 0xC4: 0xA4, 0xD8: 0xC8, 0xD9: 0xC9, 0xDA: 0xCA, 0xDB: 0xCB,
             0xE0: 0xD0}
    out = b'SFW94A' + b'\0' * 10 + b'\xff' + bytes([codes[0xD8]])
    i = 2
    while i + 4 <= len(jpeg):
        code = jpeg[i + 1]
        length = jpeg[i + 2] << 8 | jpeg[i + 3]
        if code != 0xC4:
            out += b'\xff' + bytes([codes.get(code, code)]) + jpeg[i + 2:i + 2 + length]
        i += 2 + length
        if code == 0xDA:
            break
    return out + jpeg[i:-2] + b'\xff' + bytes([codes[0xD9]])


def baseline_jpeg(im, **options):
    out = io.BytesIO()
    im.save(out, format='JPEG', quality=75, optimize=False, **options)
    return out.getvalue()


slides = [to_sfw(baseline_jpeg(rgb.resize((16, 8)))),
          to_sfw(baseline_jpeg(gray.resize((8, 8)))),
          to_sfw(baseline_jpeg(rgb.resize((16, 16)), subsampling=0))]
write('SFW', 'pillow-color-420.sfw', slides[0])
write('SFW', 'pillow-gray.sfw', slides[1])
write('SFW', 'pillow-color-444.sfw', slides[2])


def to_pwp(slides):
    out = b'SFW95' + b'\0' * 7
    for slide in slides:
        n = len(slide) - 6
        out += bytes([n & 255, n >> 8 & 255, n >> 16 & 255]) + b'\0' * 9 + slide
    return out


write('PWP', 'pillow-one-slide.pwp', to_pwp(slides[:1]))
write('PWP', 'pillow-two-slides.pwp', to_pwp(slides[:2]))

# MAT: level-5 files as scipy writes them, one matrix each.
import numpy
import scipy.io


def mat(name, matrix):
    out = io.BytesIO()
    scipy.io.savemat(out, {'a': matrix})
    # The header text names the time of writing: a fixed one keeps the seeds
    # the same from run to run.
    write('MAT', name, b'MATLAB 5.0 MAT-file, made for the fuzz seeds'.ljust(116) +
          out.getvalue()[116:])


ramp = numpy.arange(12, dtype=numpy.float64).reshape(3, 4)
mat('scipy-double.mat', ramp)


# MATLAB itself stores a double matrix of small whole numbers in narrower
# elements (scipy never does): the level-5 header, one matrix element with
# the double class, its dimensions, name "A" and the data element.
def mat_narrow(rows, columns, element, size, values):
    head = b'MATLAB 5.0 MAT-file'.ljust(124) + b'\0\x01IM'
    data = b''.join(v.to_bytes(size, 'little') for v in values)
    data += b'\0' * (-len(data) % 8)
    body = (le32(6) + le32(8) + le32(6) + le32(0) + le32(5) + le32(8) + le32(rows) +
            le32(columns) + le32(1 | 1 << 16) + b'A\0\0\0' + le32(element) +
            le32(rows * columns * size) + data)
    return head + le32(14) + le32(len(body)) + body


write('MAT', 'hand-uint8-elements.mat', mat_narrow(3, 4, 2, 1, range(0, 240, 20)))
write('MAT', 'hand-uint16-elements.mat', mat_narrow(2, 3, 4, 2, range(0, 60000, 10000)))
mat('scipy-complex.mat', ramp + 1j * (ramp[::-1] - 5))

# TEXT: a line or two, each read onto one page.
write('TEXT', 'hand-one-line.txt', b'Hello\n')
write('TEXT', 'hand-tab-and-long-line.txt', b'a\tb\n' + b'x' * 120 + b'\n')

# Profiles: colour profiles from Little CMS (through Pillow), an Exif block as
# Pillow writes it for an APP1 segment, an XMP packet.
from PIL import ImageCms



def profile(name):
    data = ImageCms.ImageCmsProfile(ImageCms.createProfile(name)).tobytes()
    # A fixed creation time (bytes 24 to 35) keeps the seeds the same from run
    # to run; the profile carries no checksum of its bytes.
    assert data[84:100] == bytes(16)
    return data[:24] + struct.pack('>6H', 2020, 1, 1, 0, 0, 0) + data[36:]


write('ICC', 'lcms-srgb.icc', profile('sRGB'))
write('ICM', 'lcms-lab.icm', profile('LAB'))
exif = Image.Exif()
exif[0x010F] = 'Maker'
exif[0x0110] = 'Model'
exif[0x0112] = 1
write('APP1', 'pillow-exif.app1', exif.tobytes())
write('EXIF', 'pillow-exif.exif', exif.tobytes())
write('XMP', 'hand-packet.xmp',
      b'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
      b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
      b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
      b'xmlns:dc="http://purl.org/dc/elements/1.1/" dc:format="image/png"/>'
      b'</rdf:RDF></x:xmpmeta>\n<?xpacket end="w"?>')
