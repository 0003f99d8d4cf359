/* Loaded into the tool by the tests (LD_PRELOAD): the system refuses threads the tool makes, as a process
 * limit would. TESSMILL_REFUSE_THREAD holds "<k>" to refuse only the k-th thread made (counted from 1),
 * or "<k>+" to refuse it and every one after it. Each refusal adds a byte to the file named by
 * TESSMILL_REFUSED_MARK, so that a test knows the run made that many threads, and how far it has come
 * when every thread is refused (the file's size counts the refusals). TESSMILL_SIGNAL_AT_REFUSAL holds
 * "<signal> <n>" to send the process that signal as the n-th refusal is made, so that it comes at that
 * point of the run however fast the machine is. TESSMILL_CPUS, when set, is the processor count the
 * tool sees, so that a test makes as many threads on every machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

/* Sends the planned signal when this is the refusal it is planned for. */
static void SignalAtRefusal(int refusal)
{
    const char* plan = getenv("TESSMILL_SIGNAL_AT_REFUSAL");
    int signal = 0, at = 0;
    if (plan && sscanf(plan, "%d %d", &signal, &at) == 2 && refusal == at)
        kill(getpid(), signal);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static int made;
    static int refusals;
    if (!real)
        real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    const char* plan = getenv("TESSMILL_REFUSE_THREAD");
    int refused = 0;
    char more = 0;
    const int n = __atomic_add_fetch(&made, 1, __ATOMIC_SEQ_CST);
    if (plan && sscanf(plan, "%d%c", &refused, &more) >= 1 && (n == refused || (more == '+' && n > refused))) {
        const char* mark = getenv("TESSMILL_REFUSED_MARK");
        if (mark) {
            const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                if (write(fd, "r", 1) != 1) {
                    /* the count is short by one: a test waiting for it sees the run end instead */
                }
                close(fd);
            }
        }
        SignalAtRefusal(__atomic_add_fetch(&refusals, 1, __ATOMIC_SEQ_CST));
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

int get_nprocs(void)
{
    const char* cpus = getenv("TESSMILL_CPUS");
    if (cpus && atoi(cpus) > 0)
        return atoi(cpus);
    static int (*real)(void);
    if (!real)
        real = (int (*)(void))dlsym(RTLD_NEXT, "get_nprocs");
    return real();
}
