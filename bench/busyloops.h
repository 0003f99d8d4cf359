// Busy loops beside a measurement: a machine whose cores are taken by other work at normal priority,
// as a shared build machine's are. Each loop is a child process of its own, so that its processor time
// is never counted in the measured process's.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace busyloops {

class BusyLoops {
public:
    // `perCore` loops a hardware thread, running for as long as this lives.
    explicit BusyLoops(int perCore)
    {
        const pid_t parent = getpid();
        const int loops = perCore * int(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Ends with the measuring process, however that ends.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                while (getppid() == parent)
                    for (volatile int spin = 0; spin < 1000000; spin = spin + 1) {
                    }
                _exit(0);
            }
            if (pid > 0)
                mLoops.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : mLoops)
            kill(pid, SIGKILL);
        for (pid_t pid : mLoops)
            waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> mLoops;
};

} // namespace busyloops
