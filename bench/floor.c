/* The floor of a CGI hit: a statically linked C program that writes a fixed
 * counter answer (the bytes of ANSWER, a header made by process_bench.sh
 * from one answer of kuv.cgi) and reads nothing. Its cost is that of
 * starting and ending a process at all. */
#include <stdio.h>

static const unsigned char answer[] = {
#include ANSWER
};

int main(void) {
    fwrite(answer, 1, sizeof answer, stdout);
    return 0;
}
