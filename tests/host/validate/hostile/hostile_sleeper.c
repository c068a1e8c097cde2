/* The child process that the Windows build of the hostile module leaves
 * behind: records its id as the module does, then sleeps. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
    const char* path = getenv("HOSTILE_PIDS");
    if (path && *path) {
        FILE* file = fopen(path, "a");
        if (file) {
            fprintf(file, "%lu\n", (unsigned long)GetCurrentProcessId());
            fclose(file);
        }
    }
    for (;;) Sleep(1000);
}
