/* A small kernel whose entry point combines an external call with initialised, zero-filled and
   weak data. */
extern int helper(int);
int table[3] = {1, 2, 3};
static int buffer[4];
__attribute__((weak)) int tunable = 7;

static int twice(int x) { buffer[x & 3] = x; return helper(x) * 2; }

int kernel_main(int x) { return twice(x) + table[x & 1] + tunable; }
