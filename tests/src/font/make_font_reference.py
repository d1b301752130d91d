#!/usr/bin/python3
"""Writes the glyph metrics the font tests compare against, read from DejaVu Sans with fontTools
(an independent reader of the font's tables): for each character and pixel size, the advance from
'hmtx' and the glyph's control box from 'glyf', scaled from font units to pixels.

usage: /usr/bin/python3 make_font_reference.py [FONT] > dejavu_sans_metrics.txt
"""

import sys

from fontTools.pens.boundsPen import ControlBoundsPen
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TEXT = "AgjWy@.,|%Q\u00e9\u00df\u20ac\u03a9\u0416"
SIZES = (12, 16, 25, 32, 48)


def main() -> int:
    font = TTFont(sys.argv[1] if len(sys.argv) > 1 else FONT)
    units = font["head"].unitsPerEm
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    print("# code size advance bearing_x bearing_y width height (pixels; from fontTools)")
    for size in SIZES:
        scale = size / units
        for ch in TEXT:
            name = cmap[ord(ch)]
            pen = ControlBoundsPen(glyphs)
            glyphs[name].draw(pen)
            x_min, y_min, x_max, y_max = pen.bounds
            advance = font["hmtx"][name][0]
            print(
                f"{ord(ch)} {size} {advance * scale:.4f} {x_min * scale:.4f} {y_max * scale:.4f} "
                f"{(x_max - x_min) * scale:.4f} {(y_max - y_min) * scale:.4f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
