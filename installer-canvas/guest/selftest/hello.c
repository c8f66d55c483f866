/* Smallest proof that the guest runs a real 32-bit Windows program: it checks that it is a 32-bit
   process inside a 32-bit address space (no WOW64 layer), that its own arguments arrived intact,
   and prints the closing line the test runners read. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int failed;
static int passed;

static void check(int ok, const char *what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

int main(int argc, char **argv)
{
    BOOL wow64 = TRUE;
    int pointer_is_32_bits = sizeof(void *) == 4;
    int native_32_bits = IsWow64Process(GetCurrentProcess(), &wow64) && !wow64;
    int argument_intact = argc == 2 && strcmp(argv[1], "two words") == 0;

    check(pointer_is_32_bits && native_32_bits && argument_intact, "32-bit process with its argument");
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
