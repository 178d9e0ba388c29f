/* small_counter: the yardstick of the process benchmark, a counter CGI
 * program of the smallest useful kind, written for the benchmark alone. It
 * has no script and no settings: the query string names the page (empty:
 * "/"), the counter file is ../kuv_index/small.cnt with lines of a 10-digit
 * count, a space and the page, and the answer is the count in at least six
 * digits of a 5 x 7 font, as a two-colour GIF of literal codes.
 *
 * A hit: open, lock the whole file (F_SETLKW), read it in one read, find the
 * page's line, rewrite its count in place (or append a line), close (which
 * drops the lock), draw, and write the whole answer with one write. No
 * stdio, no malloc. A file that cannot be opened shows 0. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define COUNT_FILE "../kuv_index/small.cnt"
#define MIN_DIGITS 6
#define CELL_WIDTH 6 /* 5 columns of the glyph and one of space */
#define WIDTH (10 * CELL_WIDTH + 1)
#define HEIGHT 9 /* 7 rows of the glyph and a row of space above and below */

/* Rows of 5 bits, the leftmost column in bit 4. */
static const unsigned char font[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

static char text[1 << 16];          /* the counter file */
static unsigned char answer[4096];  /* header lines and GIF stream */
static unsigned char pixels[HEIGHT][WIDTH];

/* Counts the hit for page and returns the new count. */
static unsigned long count_hit(const char *page) {
    size_t page_length = strlen(page);
    int fd = open(COUNT_FILE, O_RDWR);
    if (fd < 0) return 0;
    struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    if (fcntl(fd, F_SETLKW, &whole) != 0) {
        close(fd);
        return 0;
    }
    ssize_t got = read(fd, text, sizeof text);
    size_t size = got > 0 ? (size_t)got : 0;
    unsigned long count = 0;
    char digits[10 + 1 + 256 + 1];
    size_t line = 0;
    for (; line < size; line++) {
        const char *end = memchr(text + line, '\n', size - line);
        size_t length = end ? (size_t)(end - (text + line)) : size - line;
        if (length == 11 + page_length && text[line + 10] == ' ' &&
            memcmp(text + line + 11, page, page_length) == 0) {
            count = strtoul(text + line, NULL, 10) + 1;
            break;
        }
        line += length;
    }
    size_t write_length = 10;
    if (line >= size) { /* a new page: its line goes at the end */
        count = 1;
        line = size;
        if (page_length > 256) page_length = 256;
        digits[10] = ' ';
        memcpy(digits + 11, page, page_length);
        digits[11 + page_length] = '\n';
        write_length = 12 + page_length;
    }
    unsigned long rest = count;
    for (int i = 9; i >= 0; i--, rest /= 10) digits[i] = (char)('0' + rest % 10);
    if (pwrite(fd, digits, write_length, (off_t)line) != (ssize_t)write_length) count = 0;
    close(fd);
    return count;
}

/* Returns the digit count drawn. */
static int draw(unsigned long count) {
    char shown[10];
    int length = 0;
    do shown[length++] = (char)(count % 10);
    while ((count /= 10) && length < 10);
    while (length < MIN_DIGITS) shown[length++] = 0;
    for (int cell = 0; cell < length; cell++) {
        const unsigned char *glyph = font[(int)shown[length - 1 - cell]];
        for (int row = 0; row < 7; row++)
            for (int column = 0; column < 5; column++)
                pixels[1 + row][1 + cell * CELL_WIDTH + column] = (glyph[row] >> (4 - column)) & 1;
    }
    return length;
}

/* The LZW stream of literal codes only: a clear code whenever the decoder's
 * table would grow the code width past 3 bits, so every code has 3 or 4
 * bits and the coder keeps no table. */
struct bits {
    unsigned char *out, *block; /* next byte; length byte of the sub-block */
    unsigned long pending;
    int pending_bits;
};

static void put_code(struct bits *b, unsigned code, int width) {
    b->pending |= (unsigned long)code << b->pending_bits;
    for (b->pending_bits += width; b->pending_bits >= 8; b->pending_bits -= 8, b->pending >>= 8) {
        *b->out++ = (unsigned char)b->pending;
        if (b->out - b->block == 256) { /* a full sub-block of 255 bytes */
            *b->block = 255;
            b->block = b->out++;
        }
    }
}

static unsigned char *image_data(unsigned char *out, int width, int height) {
    enum { clear = 4, end = 5 };
    *out++ = 2; /* LZW minimum code size */
    struct bits b = {out + 1, out, 0, 0};
    int code_width = 3, next = 6, first = 1;
    put_code(&b, clear, code_width);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            put_code(&b, pixels[y][x], code_width);
            if (!first && ++next == 1 << code_width) code_width++;
            first = 0;
            if (code_width > 3) {
                put_code(&b, clear, code_width);
                code_width = 3, next = 6, first = 1;
            }
        }
    put_code(&b, end, code_width);
    if (b.pending_bits > 0) put_code(&b, 0, 8 - b.pending_bits);
    *b.block = (unsigned char)(b.out - b.block - 1);
    if (*b.block) *b.out++ = 0; /* block terminator */
    else b.out = b.block + 1;
    return b.out;
}

static unsigned char *put_word(unsigned char *out, int value) {
    *out++ = (unsigned char)value;
    *out++ = (unsigned char)(value >> 8);
    return out;
}

int main(void) {
    const char *page = getenv("QUERY_STRING");
    if (!page || !*page) page = "/";
    int digits = draw(count_hit(page));
    int width = digits * CELL_WIDTH + 1;

    static const char head[] = "Content-type: image/gif\nCache-Control: no-cache\n\nGIF87a";
    unsigned char *out = answer;
    memcpy(out, head, sizeof head - 1);
    out += sizeof head - 1;
    out = put_word(out, width); /* logical screen descriptor */
    out = put_word(out, HEIGHT);
    *out++ = 0x80; /* global colour table of 2 entries */
    *out++ = 0;    /* background */
    *out++ = 0;    /* aspect */
    static const unsigned char colours[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    memcpy(out, colours, sizeof colours);
    out += sizeof colours;
    *out++ = 0x2C; /* image separator */
    out = put_word(out, 0);
    out = put_word(out, 0);
    out = put_word(out, width);
    out = put_word(out, HEIGHT);
    *out++ = 0; /* flags: no local colour table, not interlaced */
    out = image_data(out, width, HEIGHT);
    *out++ = 0x3B; /* trailer */
    return write(1, answer, (size_t)(out - answer)) == out - answer ? 0 : 1;
}
