/* kvo_e2e_holder.exe PIECE...: joins its arguments into one string in its
 * heap, says "ready PID" (its Windows process id) on the standard output
 * and waits until it is ended. The Windows end-to-end test scans it under
 * Wine: the string is whole only in this process's memory, never in a
 * command line or a file. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Published, so the compiler keeps the joined bytes. */
char *volatile g_held;

int main(int argc, char **argv)
{
    size_t len = 0;
    for (int i = 1; i < argc; i++)
        len += strlen(argv[i]);
    char *held = (char *)malloc(len + 1);
    if (held == NULL)
        return 1;
    held[0] = '\0';
    for (int i = 1; i < argc; i++)
        strcat(held, argv[i]);
    g_held = held;
    printf("ready %lu\n", (unsigned long)GetCurrentProcessId());
    fflush(stdout);
    for (;;)
        Sleep(INFINITE);
}
