/* The floor of a CGI hit: a statically linked C program that writes a fixed
 * counter answer (the bytes of ANSWER, a header made by process_bench.sh
 * from one answer of kuv.cgi) with one write, and reads nothing. Its cost
 * is that of starting and ending a process at all. */
#include <unistd.h>

static const unsigned char answer[] = {
#include ANSWER
};

int main(void) { return write(1, answer, sizeof answer) == (ssize_t)sizeof answer ? 0 : 1; }
