# Makes the CMYK fixtures of tests/coders/raster_colorspace_test.cpp with
# Pillow: a crop of scikit-image's astronaut photograph converted to CMYK and
# saved as JPEG and as TIFF, and Pillow's RGB reading of each saved file
# (photo_cmyk.EXT.rgb, 8-bit RGB samples row after row).
from PIL import Image

photo = Image.open('/usr/lib/python3/dist-packages/skimage/data/astronaut.png')
crop = photo.convert('RGB').crop((160, 60, 224, 108)).convert('CMYK')
for ext, options in (('jpg', {'quality': 90}), ('tif', {})):
    name = 'photo_cmyk.' + ext
    crop.save(name, **options)
    back = Image.open(name)
    assert back.mode == 'CMYK'
    open(name + '.rgb', 'wb').write(back.convert('RGB').tobytes())
