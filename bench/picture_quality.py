#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Picture quality of `quarn send` against ImageMagick's four-grey dithering.

For each photograph and each picture width, both are compared with the
photograph itself, shrunk to the same size: all three in linear light,
blurred with a Gaussian of one pixel (what an eye at reading distance sees of
the dots), then SSIM. Photographs: a handful this script makes, plus those of
Debian's mate-backgrounds package, which it installs when it can.

Usage: bench/picture_quality.py [--quarn PATH] [--work DIR] [--markdown]
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

WIDTHS = (56, 112, 168, 224)
GREYS = (0, 85, 170, 255)
DEBIAN_PACKAGE = "mate-backgrounds"
DEBIAN_PHOTOGRAPHS = "/usr/share/backgrounds/mate/nature/*.jpg"
BLUR_SIGMA = 1.0
SSIM_SIGMA = 1.5


def srgb_to_linear(v):
    v = np.asarray(v, dtype=np.float64)
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def read_pnm(data):
    """A binary PGM or PPM (8 or 16 bits) from bytes, as floats 0 to 1."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    dtype = ">u2" if maxval > 255 else "u1"
    pixels = np.frombuffer(data, dtype=dtype, offset=at, count=width * height * channels)
    return pixels.reshape(height, width, channels).astype(np.float64) / maxval


def write_ppm(path, rgb):
    height, width, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(np.clip(rgb * 255 + 0.5, 0, 255).astype(np.uint8).tobytes())


def decode(path, *options):
    return read_pnm(subprocess.run(["convert", path, *options, "-depth", "16", "ppm:-"],
                                   check=True, capture_output=True).stdout)


def luminance(srgb):
    linear = srgb_to_linear(srgb)
    if linear.shape[2] == 1:
        return linear[:, :, 0]
    return linear @ np.array([0.2126, 0.7152, 0.0722])


def area_matrix(n, m):
    """m x n weights that average each output sample's span of the input."""
    weights = np.zeros((m, n))
    step = n / m
    for i in range(m):
        begin, end = i * step, (i + 1) * step
        for k in range(int(begin), min(n, int(np.ceil(end)))):
            weights[i, k] = min(end, k + 1) - max(begin, k)
    return weights / step


def shrink(image, width, height):
    return area_matrix(image.shape[0], height) @ image @ area_matrix(image.shape[1], width).T


def gaussian(image, sigma):
    radius = int(3 * sigma + 0.5)
    x = np.arange(-radius, radius + 1)
    kernel = np.exp(-x * x / (2 * sigma * sigma))
    kernel /= kernel.sum()
    padded = np.pad(image, radius, mode="reflect")
    rows = np.apply_along_axis(lambda r: np.convolve(r, kernel, mode="valid"), 1, padded)
    return np.apply_along_axis(lambda c: np.convolve(c, kernel, mode="valid"), 0, rows)


def ssim(a, b):
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    mu_a, mu_b = gaussian(a, SSIM_SIGMA), gaussian(b, SSIM_SIGMA)
    var_a = gaussian(a * a, SSIM_SIGMA) - mu_a * mu_a
    var_b = gaussian(b * b, SSIM_SIGMA) - mu_b * mu_b
    cov = gaussian(a * b, SSIM_SIGMA) - mu_a * mu_b
    index = ((2 * mu_a * mu_b + c1) * (2 * cov + c2)) / (
        (mu_a ** 2 + mu_b ** 2 + c1) * (var_a + var_b + c2))
    return float(index.mean())


def seen(linear):
    return gaussian(linear, BLUR_SIGMA)


def fractal_noise(rng, height, width, octaves=7):
    total = np.zeros((height, width))
    for octave in range(octaves):
        cells = 2 ** (octave + 2)
        coarse = rng.standard_normal((cells + 1, cells + 1))
        ys = np.linspace(0, cells, height)
        xs = np.linspace(0, cells, width)
        y0, x0 = np.floor(ys).astype(int).clip(0, cells - 1), np.floor(xs).astype(int).clip(0, cells - 1)
        fy, fx = (ys - y0)[:, None], (xs - x0)[None, :]
        fy, fx = fy * fy * (3 - 2 * fy), fx * fx * (3 - 2 * fx)
        a, b = coarse[y0][:, x0], coarse[y0][:, x0 + 1]
        c, d = coarse[y0 + 1][:, x0], coarse[y0 + 1][:, x0 + 1]
        total += ((a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy) / 1.7 ** octave
    return total / np.abs(total).max()


def scene(rng, width, height):
    """A landscape in linear light: sky, sun, hills, a house, trees, grass."""
    y, x = np.mgrid[0:height, 0:width] / height
    aspect = width / height
    sky = 0.55 - 0.35 * y + 0.05 * fractal_noise(rng, height, width, 5)
    sun = np.exp(-(((x - 0.25 * aspect) ** 2 + (y - 0.22) ** 2) / 0.004))
    image = sky + 2.0 * sun
    ridge = 0.55 + 0.06 * np.sin(x * 5.1) + 0.03 * np.sin(x * 13.7 + 1)
    texture = fractal_noise(rng, height, width)
    hills = y > ridge
    image = np.where(hills, 0.12 + 0.08 * texture + 0.05 * (1 - y), image)
    house = (np.abs(x - 0.62 * aspect) < 0.09) & (y > 0.5) & (y < 0.66)
    image = np.where(house, 0.7 + 0.03 * texture, image)
    roof = (y < 0.5) & (y > 0.5 - (0.12 - np.abs(x - 0.62 * aspect)))
    image = np.where(roof, 0.05, image)
    window = (np.abs(x - 0.59 * aspect) < 0.02) & (np.abs(y - 0.56) < 0.025)
    image = np.where(window, 0.02, image)
    for tx, ty, r in ((0.35, 0.52, 0.07), (0.45, 0.56, 0.05), (0.85, 0.55, 0.06)):
        tree = (x - tx * aspect) ** 2 + ((y - ty) * 1.3) ** 2 < r * r
        image = np.where(tree, 0.03 + 0.03 * texture, image)
    grass = 0.02 * rng.standard_normal((height, width))
    return np.clip(image + np.where(hills, grass, 0), 0, 1)


def make_photographs(directory):
    """The project's own photographs, as JPEG files of the kinds people send."""
    rng = np.random.default_rng(13)
    made = []
    kinds = {
        "ordinary": (1600, 1200, lambda v: v),
        "dark": (1600, 1200, lambda v: v * 0.06),
        "bright": (1600, 1200, lambda v: 1 - (1 - v) * 0.25),
        "hazy": (1600, 1200, lambda v: 0.25 + 0.3 * v),
        "panorama": (3840, 800, lambda v: v),
        "portrait": (1000, 1500, lambda v: v),
    }
    for name, (width, height, tone) in kinds.items():
        linear = tone(scene(rng, width, height))
        rgb = linear_to_srgb(linear[:, :, None] * np.array([1.0, 0.95, 0.85]))
        ppm = os.path.join(directory, name + ".ppm")
        jpeg = os.path.join(directory, name + ".jpg")
        write_ppm(ppm, rgb)
        subprocess.run(["convert", ppm, "-quality", "92", jpeg], check=True)
        os.remove(ppm)
        made.append(jpeg)
    return made


def debian_photographs():
    if not glob.glob(DEBIAN_PHOTOGRAPHS) and shutil.which("apt-get") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        DEBIAN_PACKAGE], capture_output=True)
    return sorted(glob.glob(DEBIAN_PHOTOGRAPHS))


def compare(quarn, options, photograph, width, work):
    preview = os.path.join(work, "quarn.png")
    subprocess.run([quarn, "send", photograph, "--width", str(width), "--preview", preview,
                    "-o", os.devnull] + options, check=True, capture_output=True)
    palette = os.path.join(work, "palette.png")
    if not os.path.exists(palette):
        subprocess.run(["convert", "-size", "1x1"] + ["xc:rgb(%d,%d,%d)" % (g, g, g) for g in GREYS]
                       + ["+append", palette], check=True)
    magick = os.path.join(work, "magick.png")
    subprocess.run(["convert", photograph, "-colorspace", "Gray", "-resize", str(width),
                    "-dither", "FloydSteinberg", "-remap", palette, magick], check=True)
    ours = luminance(decode(preview))
    theirs = luminance(decode(magick))
    source = luminance(decode(photograph, "-auto-orient"))
    height = min(ours.shape[0], theirs.shape[0])
    reference = seen(shrink(source, width, ours.shape[0]))[:height]
    return (ssim(reference, seen(ours)[:height]), ssim(reference, seen(theirs)[:height]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quarn", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "apps", "quarn"))
    parser.add_argument("--work", help="keep the photographs and pictures here")
    parser.add_argument("--options", default="", help="more options for quarn send")
    parser.add_argument("--only", help="only the photographs whose name contains this")
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    args = parser.parse_args()
    if shutil.which("convert") is None:
        sys.exit("picture_quality: ImageMagick's convert is needed (Debian: imagemagick)")
    work = args.work or tempfile.mkdtemp(prefix="quarn-quality-")
    os.makedirs(work, exist_ok=True)
    photographs = make_photographs(work) + debian_photographs()
    if args.only:
        photographs = [p for p in photographs if args.only in os.path.basename(p)]
    rows, losses = [], 0
    for photograph in photographs:
        scores = [compare(args.quarn, args.options.split(), photograph, width, work) for width in WIDTHS]
        losses += sum(ours <= theirs for ours, theirs in scores)
        rows.append((os.path.splitext(os.path.basename(photograph))[0], scores))
    if args.markdown:
        print("| Photograph | " + " | ".join("%d: quarn / IM" % w for w in WIDTHS) + " |")
        print("|---|" + "---|" * len(WIDTHS))
        for name, scores in rows:
            cells = ["**%.3f** / %.3f" % s if s[0] > s[1] else "%.3f / **%.3f**" % s for s in scores]
            print("| %s | %s |" % (name, " | ".join(cells)))
    else:
        print("%-14s" % "photograph" + "".join("%18s" % ("%d quarn/IM" % w) for w in WIDTHS))
        for name, scores in rows:
            print("%-14s" % name + "".join("%11.3f/%.3f" % s for s in scores))
    print("\n%d of %d comparisons where quarn is not better" % (losses, len(rows) * len(WIDTHS)))
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
