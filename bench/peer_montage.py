#!/usr/bin/python3
"""Peer figure for bench/montage_bench: Pillow making the 100 thumbnails of a
4000 x 3000 picture that MontageOfPhotos makes (at most 120x120, aspect kept),
single-threaded, in processor time. Run resize_bench once first (it leaves the
picture's RGB samples in /tmp/pictorvane_photo.rgb), then:

  /usr/bin/python3 bench/peer_montage.py
"""
import time
import timeit

from PIL import Image

W, H = 4000, 3000
PHOTOS = 100


def main():
    with open("/tmp/pictorvane_photo.rgb", "rb") as f:
        im = Image.frombytes("RGB", (W, H), f.read())

    def thumbnails_resize():
        for _ in range(PHOTOS):
            im.resize((120, 90), Image.LANCZOS)

    def thumbnails_draft():
        for _ in range(PHOTOS):
            copy = im.copy()
            copy.thumbnail((120, 120))

    for name, run in (("resize lanczos", thumbnails_resize),
                      ("thumbnail()", thumbnails_draft)):
        seconds = min(timeit.repeat(run, number=1, repeat=3, timer=time.process_time))
        print(f"pillow   100 thumbnails, {name:<16} {seconds * 1000:9.1f} ms")


if __name__ == "__main__":
    main()
