#!/usr/bin/python3
"""Generates the built-in fonts of kuv.cgi as C++ data.

    /usr/bin/python3 tools/make_fonts.py [--preview DIR]

Writes src/fonts/digit_strips.inc (the four digit strips) and
src/fonts/charfont_glyphs.inc (the 7 x 11 character font). Needs Python 3 with PIL
(Debian: python3-pil) and the outline fonts of Debian's fonts-dejavu-core and
fonts-noto-cjk (licences: tools/font-licences.txt). The output is committed,
so building the program needs none of this.

The digit fonts are rasterised from the outline fonts: each glyph is drawn
16 times too large, its stems are moved onto whole pixels (or the whole glyph
is nudged to where it is crispest), it is box-filtered down to the cell (that
is its coverage), and each pixel's coverage is mapped to the nearest level of
the fonts' grey ramp. A few rows are then set by hand where the counter's
look is fixed exactly.

The character font is a bitmap drawn by hand, kept in tools/charfont.txt:
outline fonts rendered at 7 x 11 smear one-pixel strokes over two columns.

--preview DIR also writes enlarged PNG pictures to look at after a change:
each strip, a sample counter per font at 1x, 2x and 8x, the character sheet
and a sample message.

The same input gives the same output byte for byte, so a run after a change
shows in git exactly which pixels moved.
"""

import argparse
import functools
import os

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEJAVU = "/usr/share/fonts/truetype/dejavu/"
NOTO_CJK_BOLD = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"

# The digit fonts' grey ramp, and the character font's.
DIGIT_RAMP = [0x00, 0x33, 0x55, 0x77, 0x99, 0xBB, 0xDD, 0xFF]
CHARACTER_RAMP = [0x00, 0x18, 0x5A, 0x84, 0xA5, 0xCE, 0xEF, 0xFF]

SUPERSAMPLE = 16  # rendering scale: coverage is measured in 1/256 pixel steps


# ---------------------------------------------------------------------------
# Rasterising


@functools.lru_cache(maxsize=None)
def outline_font(path, pixels, index=0):
    return ImageFont.truetype(path, pixels, index=index)


@functools.lru_cache(maxsize=None)
def big_glyph(path, char, em, embolden, index=0):
    """The glyph drawn SUPERSAMPLE times too large, cropped to its ink.

    Returns (picture, top): top is the height of the ink box's top edge over
    the baseline, in large pixels (negative above). embolden thickens every
    stroke by that many large pixels on each side."""
    font = outline_font(path, int(round(em * SUPERSAMPLE)), index)
    size = int(em * SUPERSAMPLE * 3)
    origin = (size // 3, size * 2 // 3)
    picture = Image.new("L", (size, size), 0)
    ImageDraw.Draw(picture).text(origin, char, font=font, fill=255, anchor="ls",
                                 stroke_width=embolden, stroke_fill=255)
    box = picture.getbbox()
    return picture.crop(box), box[1] - origin[1]


def stems(picture, min_run):
    """The horizontal stems of a large picture: bands of rows [top, bottom)
    in each of which some run of ink is at least min_run large pixels long."""
    width, height = picture.size
    data = picture.load()
    bands, start = [], None
    for y in range(height + 1):
        longest = run = 0
        for x in range(width if y < height else 0):
            run = run + 1 if data[x, y] >= 128 else 0
            longest = max(longest, run)
        if longest >= min_run and start is None:
            start = y
        elif longest < min_run and start is not None:
            bands.append((start, y))
            start = None
    return bands


def snap_stems(picture, min_run):
    """Moves the horizontal stems of a large picture onto whole cell pixels.

    Each stem keeps its middle as well as it can and gets a whole number of
    pixels of thickness; the rows between stems are stretched or squeezed to
    follow, so the strokes stay crisp instead of smearing over two rows."""
    pixel = SUPERSAMPLE
    anchors = [(0, 0)]  # (source row, target row), both increasing
    last = 0
    for top, bottom in stems(picture, min_run):
        thickness = max(1, round((bottom - top) / pixel)) * pixel
        new_top = round(((top + bottom) / 2 - thickness / 2) / pixel) * pixel
        new_top = max(new_top, last + (pixel if top > anchors[-1][0] else 0))
        anchors += [(top, new_top), (bottom, new_top + thickness)]
        last = new_top + thickness
    if last > picture.height:
        return picture
    anchors.append((picture.height, picture.height))
    snapped = Image.new("L", picture.size, 0)
    segment = 0
    for row in range(picture.height):
        while anchors[segment + 1][1] <= row:
            segment += 1
        (source_a, target_a), (source_b, target_b) = anchors[segment], anchors[segment + 1]
        source = source_a + (row + 0.5 - target_a) * (source_b - source_a) / (target_b - target_a)
        source = min(picture.height - 1, int(source))
        snapped.paste(picture.crop((0, source, picture.width, source + 1)), (0, row))
    return snapped


def coverage(glyph, width, height, centre_x, baseline, scale_x=1.0, scale_y=1.0,
             snap=False):
    """Coverage (0..1) of each pixel of a width x height cell.

    glyph is (path, char, em, embolden, index). Its ink box is centred on
    centre_x; its pen position stands on baseline (both in cell pixels).
    scale_x, scale_y stretch the ink about the centre of its box. snap moves
    the horizontal and vertical stems onto whole pixels."""
    picture, top = big_glyph(*glyph)
    ink_height = picture.height
    if scale_x != 1.0 or scale_y != 1.0:
        picture = picture.resize((round(picture.width * scale_x),
                                  round(picture.height * scale_y)), Image.LANCZOS)
    middle_y = baseline * SUPERSAMPLE + top + ink_height / 2
    canvas = Image.new("L", (width * SUPERSAMPLE, height * SUPERSAMPLE), 0)
    canvas.paste(picture, (round(centre_x * SUPERSAMPLE - picture.width / 2),
                           round(middle_y - picture.height / 2)))
    if snap:
        min_run = glyph[2] * SUPERSAMPLE / 4
        canvas = snap_stems(canvas, min_run)
        canvas = snap_stems(canvas.transpose(Image.TRANSPOSE), min_run).transpose(Image.TRANSPOSE)
    small = canvas.resize((width, height), Image.BOX)
    return [[small.getpixel((x, y)) / 255 for x in range(width)] for y in range(height)]


def blur(cell):
    """How far a coverage cell is from crisp black and white."""
    return sum(min(value, 1 - value) for row in cell for value in row)


def nearest_level(value, ramp=DIGIT_RAMP):
    return min(range(8), key=lambda index: abs(ramp[index] - value * 255))


def quantise(cell):
    return [[nearest_level(value) for value in row] for row in cell]


# ---------------------------------------------------------------------------
# The digit fonts

LATIN_DIGITS = "0123456789"
CJK_DIGITS = "\u3007\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d"  # 〇 一 二 ... 九


class DigitFont:
    def __init__(self, cell_width, cell_height, path, em, embolden, baseline,
                 chars=LATIN_DIGITS, index=0, ink_width=None, blank_rows=(),
                 rule=None, stretch=1.0, shape=None, pinned=(), shift=4, snap=False):
        self.cell_width, self.cell_height = cell_width, cell_height
        self.path, self.index, self.chars = path, index, chars
        self.em, self.embolden, self.baseline = em, embolden, baseline
        self.ink_width = ink_width or cell_width  # columns the glyphs may use
        self.blank_rows = blank_rows              # cell rows kept background
        self.rule = rule                          # index of the last column's rule
        self.stretch = stretch                    # widening of every glyph
        self.shape = shape or {}                  # digit -> (scale_x, scale_y, embolden)
        self.pinned = pinned                      # digits placed without hinting
        self.shift = shift                        # hinting range, 1/16 pixels
        self.snap = snap                          # put stems on whole pixels


def render_digit(font, digit):
    """The coverage cell of one digit. Without snapping, the glyph is nudged
    by up to font.shift/16 pixel each way to where it is crispest, as long as
    it keeps out of the blank rows."""
    scale_x, scale_y, embolden = font.shape.get(digit, (1.0, 1.0, 0))
    glyph = (font.path, font.chars[digit], font.em, font.embolden + embolden, font.index)
    centre = font.ink_width / 2
    reach = 0 if digit in font.pinned else font.shift
    best = None
    for dx in range(-reach, reach + 1):
        for dy in range(-reach // 2, reach // 2 + 1):
            cell = coverage(glyph, font.cell_width, font.cell_height,
                            centre + dx / SUPERSAMPLE,
                            font.baseline + dy / SUPERSAMPLE,
                            scale_x * font.stretch, scale_y, font.snap)
            clipped = 0.0
            for row in font.blank_rows:
                clipped += sum(cell[row])
                cell[row] = [0.0] * font.cell_width
            score = blur(cell) + 3 * clipped + 0.15 * (abs(dx) + 2 * abs(dy))
            if best is None or score < best[0]:
                best = (score, cell)
    return quantise(best[1])


# The four fonts. Heights are set so that flat tops and bottoms fall on
# whole pixels: DejaVu's figures are 0.729 em tall, and emboldening adds its
# width above and below. Font 0's weight and width were searched for so that
# the fixed rows of its 0 come out of the rendering itself (all but one
# pixel does), so the 0 is drawn like its neighbours; it is not snapped,
# which would move those rows.
FONT_0 = DigitFont(16, 16, DEJAVU + "DejaVuSans.ttf", em=(14 - 2 * 6 / 16) / 0.729,
                   embolden=6, baseline=15 - 6 / 16, ink_width=15, rule=2,
                   stretch=1.06, pinned=(0,))
FONT_1 = DigitFont(14, 14, DEJAVU + "DejaVuSans.ttf", em=(11 - 2 * 4 / 16) / 0.729,
                   embolden=4, baseline=13 - 4 / 16, blank_rows=(0,), shift=0, snap=True)
FONT_2 = DigitFont(14, 14, DEJAVU + "DejaVuSerif.ttf", em=(11 - 2 * 6 / 16) / 0.729,
                   embolden=6, baseline=13 - 6 / 16, blank_rows=(0, 13), shift=0, snap=True)
# Noto's ideographs sit in an em box from 0.88 em above the baseline to
# 0.12 em below; the ring of zero is flattened into an oval.
FONT_3 = DigitFont(14, 14, NOTO_CJK_BOLD, chars=CJK_DIGITS, em=13, embolden=0,
                   baseline=0.4 + 0.88 * 13, blank_rows=(0,),
                   shape={0: (0.88, 0.72, 3), 6: (0.95, 1.0, 3), 8: (0.9, 1.0, 3), 9: (0.92, 1.0, 2)},
                   shift=0, snap=True)

# Rows of the counter's look that are fixed exactly: (font, digit, cell row).
FIXED_ROWS = {
    (0, 0, 1): [0, 0, 0, 0, 2, 7, 7, 7, 7, 6, 2, 0, 0, 0, 0, 2],
    (0, 0, 6): [0, 0, 4, 7, 7, 0, 0, 0, 0, 0, 7, 7, 5, 0, 0, 2],
    (3, 1, 6): [0, 4, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0],
}


def one_bar():
    """Font 3's one: a single bar across rows 5 to 7, drawn by hand so its
    middle row is the fixed one; the rows above and below are its soft edges."""
    middle = FIXED_ROWS[(3, 1, 6)]
    edge = [nearest_level(0.45 * DIGIT_RAMP[value] / 255) for value in middle]
    cell = [[0] * 14 for _ in range(14)]
    cell[5], cell[6], cell[7] = edge, list(middle), edge
    return cell


def digit_strip(number, font):
    """The font's strip: the ten cells stacked in digit order."""
    strip = []
    for digit in range(10):
        cell = one_bar() if (number, digit) == (3, 1) else render_digit(font, digit)
        if font.rule is not None:
            cell = [row[:font.ink_width] + [font.rule] for row in cell]
        for (fixed_font, fixed_digit, row), values in FIXED_ROWS.items():
            if (fixed_font, fixed_digit) == (number, digit):
                cell[row] = list(values)
        strip.extend(cell)
    return strip


# ---------------------------------------------------------------------------
# The character font

GLYPH_WIDTH, GLYPH_HEIGHT = 7, 11
LEVEL_OF = {".": 0, "#": 7, **{str(level): level for level in range(1, 7)}}


def read_charfont(path):
    """The 95 hand-drawn glyphs of codes 32..126, as cells of indexes."""
    glyphs = {}
    code = None
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            line = line.rstrip("\n")
            if line.startswith(";") or not line:
                continue
            if line.startswith("== "):
                code = int(line.split()[1])
                if code in glyphs or not 32 <= code <= 126:
                    raise SystemExit(f"{path}:{number}: code {code} twice or out of 32..126")
                glyphs[code] = []
                continue
            if code is None or len(line) != GLYPH_WIDTH or set(line) - LEVEL_OF.keys():
                raise SystemExit(f"{path}:{number}: not a row of {GLYPH_WIDTH} pixels")
            glyphs[code].append([LEVEL_OF[pixel] for pixel in line])
    for code in range(32, 127):
        if len(glyphs.get(code, [])) != GLYPH_HEIGHT:
            raise SystemExit(f"{path}: code {code} needs {GLYPH_HEIGHT} rows")
    return [glyphs[code] for code in range(32, 127)]


def checkerboard():
    """Glyph 95, drawn for every byte outside 32..126: rows alternate
    7 0 7 0 7 0 7 and 0 7 0 7 0 7 0, beginning with the first."""
    return [[7 if (x + y) % 2 == 0 else 0 for x in range(GLYPH_WIDTH)]
            for y in range(GLYPH_HEIGHT)]


def character_sheet(glyphs):
    """The 112 x 66 sheet: 16 glyphs across, 6 down."""
    cells = glyphs + [checkerboard()]
    if cells[0] != [[0] * GLYPH_WIDTH] * GLYPH_HEIGHT:
        raise SystemExit("the space glyph must be blank")
    # Message pictures are read back into text cell by cell in the tests.
    seen = {}
    for index, cell in enumerate(cells):
        key = str(cell)
        if key in seen:
            raise SystemExit(f"glyphs {seen[key]} and {index} are the same")
        seen[key] = index
    sheet = [[0] * (16 * GLYPH_WIDTH) for _ in range(6 * GLYPH_HEIGHT)]
    for index, cell in enumerate(cells):
        top, left = index // 16 * GLYPH_HEIGHT, index % 16 * GLYPH_WIDTH
        for y, row in enumerate(cell):
            sheet[top + y][left:left + GLYPH_WIDTH] = row
    return sheet


# ---------------------------------------------------------------------------
# Output


def c_array(declaration, rows, comment_every=None, comment=None):
    """A C++ array initialiser, one picture row per line."""
    lines = [declaration + " = {"]
    for number, row in enumerate(rows):
        if comment_every and number % comment_every == 0:
            lines.append("    // " + comment(number // comment_every))
        lines.append("    " + ", ".join(str(value) for value in row) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


GENERATED = "// Generated by tools/make_fonts.py; edit that (or tools/charfont.txt), not this.\n"


def write(path, text):
    with open(os.path.join(ROOT, path), "w", encoding="utf-8") as out:
        out.write(text)


def write_digit_strips(strips):
    parts = [GENERATED, "// The digit strips: the glyphs 0 to 9 stacked top to bottom, one\n"
             "// row of colour indexes per line.\n"]
    for number, (font, strip) in enumerate(zip(FONTS, strips)):
        declaration = (f"static const unsigned char pixel_{number}"
                       f"[{font.cell_width} * {font.cell_height * 10}]")
        parts.append("\n" + c_array(declaration, strip, font.cell_height,
                                     lambda digit: f"digit {digit}"))
    write("src/fonts/digit_strips.inc", "".join(parts))


def write_character_font(sheet):
    first = lambda band: f"codes {32 + band * 16} to {47 + band * 16}"
    write("src/fonts/charfont_glyphs.inc", GENERATED + "// The character sheet: 16 glyphs of 7 x 11 across, 6 down.\n"
          + c_array("static const unsigned char character_pixel[112 * 66]", sheet,
                    GLYPH_HEIGHT, first))


def save_png(rows, path, ramp, scale):
    picture = Image.new("L", (len(rows[0]), len(rows)))
    picture.putdata([ramp[value] for row in rows for value in row])
    picture.resize((picture.width * scale, picture.height * scale), Image.NEAREST).save(path)


def counter_row(font, strip, digits):
    """A counter picture as the driver composes it: cells side by side."""
    height = font.cell_height
    return [sum((strip[int(d) * height + y] for d in digits), []) for y in range(height)]


def text_picture(sheet, lines):
    width = max(len(line) for line in lines) * GLYPH_WIDTH
    picture = [[0] * width for _ in range(len(lines) * GLYPH_HEIGHT)]
    for row, line in enumerate(lines):
        for column, char in enumerate(line.encode("latin-1")):
            glyph = char - 32 if 32 <= char <= 127 else 95
            top, left = glyph // 16 * GLYPH_HEIGHT, glyph % 16 * GLYPH_WIDTH
            for y in range(GLYPH_HEIGHT):
                picture[row * GLYPH_HEIGHT + y][column * GLYPH_WIDTH:(column + 1) * GLYPH_WIDTH] = \
                    sheet[top + y][left:left + GLYPH_WIDTH]
    return picture


SAMPLE_MESSAGE = [
    'Index File Is Not Writable: "../kuv_index/kuv.idx"',
    "Query String: Digits Number 7 Is Out Of Range (0..3)",
    "the quick brown fox jumps over the lazy dog; 0123456789",
    "l1I| O0Q Ss5 Zz2 B8 g9q {[(<=>)]} +-*/\\ #$%&@ ^_`~ ,.:!? '\"\tTAB",
]


def write_previews(directory, strips, sheet):
    os.makedirs(directory, exist_ok=True)
    for number, (font, strip) in enumerate(zip(FONTS, strips)):
        save_png(strip, f"{directory}/strip_{number}.png", DIGIT_RAMP, 8)
        row = counter_row(font, strip, "0001234567890")
        for scale in (1, 2, 8):
            save_png(row, f"{directory}/counter_{number}_{scale}x.png", DIGIT_RAMP, scale)
    save_png(sheet, f"{directory}/charfont.png", CHARACTER_RAMP, 8)
    message = text_picture(sheet, SAMPLE_MESSAGE)
    for scale in (1, 3):
        save_png(message, f"{directory}/message_{scale}x.png", CHARACTER_RAMP, scale)


FONTS = [FONT_0, FONT_1, FONT_2, FONT_3]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preview", metavar="DIR", help="also write PNG pictures into DIR")
    arguments = parser.parse_args()
    strips = [digit_strip(number, font) for number, font in enumerate(FONTS)]
    sheet = character_sheet(read_charfont(os.path.join(HERE, "charfont.txt")))
    write_digit_strips(strips)
    write_character_font(sheet)
    if arguments.preview:
        write_previews(arguments.preview, strips, sheet)


if __name__ == "__main__":
    main()
