#!/usr/bin/python3
"""Writes the two small fonts the font tests use as the game's button-icon fonts: DejaVu Sans cut
down to the letters "AW", named "Halvar_Gaiji" and "Halvar2_Gaiji".

usage: /usr/bin/python3 make_prompt_fonts.py OUTPUT_FOLDER
"""

import io
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def main() -> int:
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for family in ("Halvar_Gaiji", "Halvar2_Gaiji"):
        font = TTFont(FONT)
        options = subset.Options()
        options.hinting = False
        options.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "FFTM"]
        subsetter = subset.Subsetter(options)
        subsetter.populate(text="AW")
        subsetter.subset(font)
        for record in font["name"].names:
            if record.nameID in (1, 4, 16):
                record.string = family
            elif record.nameID == 6:
                record.string = family.replace("_", "-")
        out = io.BytesIO()
        font.save(out)
        with open(os.path.join(folder, family + ".ttf"), "wb") as f:
            f.write(out.getvalue())
    return 0


if __name__ == "__main__":
    sys.exit(main())
