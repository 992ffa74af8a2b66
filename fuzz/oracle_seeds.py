#!/usr/bin/python3
"""Writes fuzz seeds in variants the library's own encoders do not produce,
made with Pillow (an independent implementation) and by hand:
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
