/* A Windows process for the engine's tests to scan. It reads commands on
 * stdin and answers one line each on stdout. Markers arrive hex-encoded and
 * XORed with 0x5a and are decoded straight into their destination, so the
 * only copy of a marker in this process is the planted one.
 *
 *   region PAGES         committed read-write pages between two PAGE_NOACCESS
 *                        guard pages, every page written; answers the address
 *   plant ADDR ENC       writes the decoded marker at ADDR
 *   protect ADDR PAGES   makes the pages PAGE_NOACCESS
 *   load PATH            loads the DLL at PATH
 *   exit                 ends the process
 * It says "ready" once it runs. */
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const size_t PAGE = 4096;

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("ready\n");
    char line[8192];
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char cmd[32] = "", a[4096] = "", b[4096] = "";
        int n = sscanf(line, "%31s %4095s %4095s", cmd, a, b);
        if (strcmp(cmd, "exit") == 0) {
            return 0;
        } else if (strcmp(cmd, "region") == 0 && n == 2) {
            size_t pages = strtoull(a, nullptr, 10);
            uint8_t *base = (uint8_t *)VirtualAlloc(nullptr, (pages + 2) * PAGE, MEM_RESERVE, PAGE_NOACCESS);
            uint8_t *p = base != nullptr ? (uint8_t *)VirtualAlloc(base + PAGE, pages * PAGE, MEM_COMMIT,
                                                                     PAGE_READWRITE)
                                         : nullptr;
            for (size_t i = 0; p != nullptr && i < pages * PAGE; i += 8) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                memcpy(p + i, &seed, 8);
            }
            printf("%llx\n", (unsigned long long)(uintptr_t)p);
        } else if (strcmp(cmd, "plant") == 0 && n == 3) {
            uint8_t *dst = (uint8_t *)(uintptr_t)strtoull(a, nullptr, 16);
            size_t len = strlen(b) / 2;
            for (size_t i = 0; i < len; i++)
                dst[i] = (uint8_t)((hex_digit(b[2 * i]) << 4 | hex_digit(b[2 * i + 1])) ^ 0x5a);
            printf("ok\n");
        } else if (strcmp(cmd, "protect") == 0 && n == 3) {
            DWORD old;
            void *p = (void *)(uintptr_t)strtoull(a, nullptr, 16);
            bool ok = VirtualProtect(p, strtoull(b, nullptr, 10) * PAGE, PAGE_NOACCESS, &old) != 0;
            printf(ok ? "ok\n" : "failed\n");
        } else if (strcmp(cmd, "load") == 0 && n == 2) {
            printf(LoadLibraryA(a) != nullptr ? "ok\n" : "failed\n");
        } else {
            printf("?\n");
        }
    }
    return 0;
}
