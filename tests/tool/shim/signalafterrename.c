/* Loaded into the tool by the tests (LD_PRELOAD): sends the process a signal right after its n-th
 * successful rename, that is between two moves of the set it places, as a signal from outside may
 * come. TESSMILL_SIGNAL_AFTER_RENAME holds "<signal> <n>". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    static int renames;
    if (!real)
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int result = real(from, to);
    const char* plan = getenv("TESSMILL_SIGNAL_AFTER_RENAME");
    int signal = 0, after = 0;
    if (result == 0 && plan && sscanf(plan, "%d %d", &signal, &after) == 2 &&
        __atomic_add_fetch(&renames, 1, __ATOMIC_SEQ_CST) == after)
        kill(getpid(), signal);
    return result;
}
