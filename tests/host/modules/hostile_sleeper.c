/* The child process that the Windows build of the hostile module leaves
 * behind: records its id as the module does, then sleeps. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
    const char* path = getenv("HOSTILE_PIDS");
    if (path && *path) {
        /* Appended whole, whoever else appends at the same time. */
        HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            char line[32];
            DWORD written = 0;
            const int length = snprintf(line, sizeof line, "%lu\n", (unsigned long)GetCurrentProcessId());
            WriteFile(file, line, (DWORD)length, &written, NULL);
            CloseHandle(file);
        }
    }
    for (;;) Sleep(1000);
}
