"""What a window shows on the X server, judged by its pixels: a page that is
in the DOM but never painted is caught here, where WebDriver would still read
it."""

import subprocess


def window_screenshot(window, path, env=None):
    """Writes the window's pixels as the X server holds them to path (PNG)."""
    subprocess.run(["import", "-window", window, path], check=True, env=env, timeout=60)


def window_size(window, env=None):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                          check=True, env=env, timeout=30).stdout
    fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
    return int(fields["Width"]), int(fields["Height"])


def dark_pixels(path, box, threshold=0.7):
    """How many pixels inside box (x, y, width, height) are darker than
    threshold (luminance 0..1): text drawn on the light theme. A region that
    shows only its background has none."""
    x, y, width, height = (int(round(value)) for value in box)
    if width <= 0 or height <= 0:
        raise AssertionError(f"an empty box {box}")
    mean = subprocess.run(
        ["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-colorspace", "Gray",
         "-threshold", f"{threshold * 100:g}%", "-format", "%[fx:mean]", "info:"],
        capture_output=True, text=True, check=True, timeout=60).stdout
    return round((1.0 - float(mean)) * width * height)
