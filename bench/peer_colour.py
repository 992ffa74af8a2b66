#!/usr/bin/python3
"""Peer figures for the colour benchmarks: Pillow on a 4000 x 3000 photo-like
picture (gradients with grain, alpha 10..245 across the frame), single-threaded.

  alpha_composite  vs  composite_bench CompositeOver
  convert('L')     vs  colorspace_bench ToColorspace/Gray
  autocontrast     vs  enhance_bench Normalize (cut 0.1 % at each end)

Run: /usr/bin/python3 bench/peer_colour.py
"""
import timeit

from PIL import Image, ImageChops, ImageOps

W, H = 4000, 3000


def picture(seed_sigma, matte):
    across = Image.linear_gradient("L").rotate(90).resize((W, H))
    down = Image.linear_gradient("L").resize((W, H))
    grain = Image.effect_noise((W, H), seed_sigma)
    red = ImageChops.add(across, grain, 1.0, -128)
    green = ImageChops.add(down, grain, 2.0, -64)
    blue = ImageChops.subtract(ImageChops.add(across, down, 2.0), grain, 1.0, 128)
    if not matte:
        return Image.merge("RGB", (red, green, blue))
    alpha = ImageChops.add(across.point(lambda v: 10 + v * 235 // 255), grain, 1.0, -128)
    return Image.merge("RGBA", (red, green, blue, alpha))


def best(statement, number=10, repeat=3):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def report(name, seconds):
    print(f"{name:<18} {seconds * 1000:8.1f} ms  {W * H / seconds / 1e6:8.1f} Mpixel/s")


def main():
    source = picture(6, True)
    destination = picture(7, True)
    rgb = picture(6, False)
    report("alpha_composite", best(lambda: Image.alpha_composite(destination, source)))
    report("convert('L')", best(lambda: rgb.convert("L")))
    report("autocontrast", best(lambda: ImageOps.autocontrast(rgb, cutoff=0.1)))


if __name__ == "__main__":
    main()
