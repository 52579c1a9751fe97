/* kvo_e2e_sleeper SECONDS: sleeps, then exits 0. The end-to-end tests run
 * it where a long-lived plain program is needed (copied under other names,
 * run from a memfd, scanned), so that what is scanned is a program of this
 * build and not whatever the host ships as sleep. */
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv)
{
    long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    struct timespec left = {seconds > 0 ? seconds : 0, 0};
    while (nanosleep(&left, &left) != 0) {
        /* a signal that does not end the process: sleep the rest */
    }
    return 0;
}
