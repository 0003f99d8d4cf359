#include "kcore/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kcore/runsignals.h"

namespace KCORE {

namespace {

std::atomic<int> sWorkerThreads{0};

// One loop's pieces, handed out in order as threads come free; which thread runs one changes
// nothing. The calling thread (worker 0) looks for an ending signal no thread takes after each of
// its pieces, so that a run left with no other thread stops within a piece of the signal rather than
// at the end of the loop.
struct Loop {
    const std::function<void(int64_t, int64_t, int)>& body;
    const int64_t count, grain, pieces;
    std::atomic<int64_t> next{0};

    void Work(int worker)
    {
        for (int64_t piece; (piece = next.fetch_add(1)) < pieces;) {
            const int64_t begin = piece * grain;
            body(begin, std::min(count, begin + grain), worker);
            if (worker == 0)
                RunSignals::StopIfPending();
        }
    }
};

// Set on a thread while it runs a loop's pieces: a loop started from inside one has threads of its
// own, since the pool's are all taken.
thread_local bool tInLoop = false;

// The loop on threads started for it alone.
void RunOnNewThreads(Loop& loop, int threads)
{
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads - 1));
    try {
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back([&loop, t] {
                tInLoop = true;
                loop.Work(t);
            });
    } catch (const std::system_error&) {
        // No more threads to be had (the user's process limit): those started and this one share it all.
    }
    const bool outer = tInLoop;
    tInLoop = true;
    loop.Work(0);
    tInLoop = outer;
    for (std::thread& t : helpers)
        t.join();
}

// Threads kept asleep between loops: starting threads for every loop costs as much as a small loop's
// whole work. A loop on n threads has the pool's first n - 1 as workers 1 to n - 1, each woken on its
// own, and no other. They are woken as the loop's threads come, two by each while pieces are left: a
// loop that ends before they could help, or a busy machine that runs the first ones late, wakes no
// more. A woken thread that has not yet come when the caller has taken the last piece is told not to
// come, so that a loop never waits for a thread the machine has not yet run. No thread spins: on a
// machine whose cores are taken, a spinning thread takes the time of the thread it waits for. The pool
// grows to the most a loop has asked for, and is never destroyed, so that no thread waits on a lock
// that is gone while the process ends.
class Pool {
public:
    static Pool& Get()
    {
        Pool* pool = sPool.load(std::memory_order_acquire);
        if (pool == nullptr) {
            Pool* made = new Pool;
            if (sPool.compare_exchange_strong(pool, made, std::memory_order_acq_rel))
                pool = made;
            else
                delete made; // another thread's came first
        }
        return *pool;
    }

    // A child process has none of its parent's threads: it starts a pool of its own. The parent's is
    // left as it was, since its locks may be held by threads the child does not have.
    static void AfterFork() { sPool.store(nullptr, std::memory_order_relaxed); }

    // Runs the loop on `threads` threads, the caller's among them; false, having run nothing, while
    // another thread's loop holds the pool.
    bool Run(Loop& loop, int threads)
    {
        std::unique_lock<std::mutex> running(mRunning, std::try_to_lock);
        if (!running.owns_lock())
            return false;
        Grow(threads - 1);
        mHelpers = std::min(threads - 1, int(mWorkers.size()));
        mToWake.store(0, std::memory_order_relaxed);
        WakeMore(loop);
        tInLoop = true;
        try {
            loop.Work(0);
        } catch (...) {
            // The workers still read the loop: it outlives their part.
            Finish();
            throw;
        }
        Finish();
        return true;
    }

private:
    // One kept thread and what passes between it and the loop's caller. The thread waits on `wake`
    // for a loop; the caller waits on it for the thread's part to end: never both at once.
    struct Worker {
        std::mutex mutex; // guards what follows
        std::condition_variable wake;
        Loop* handed = nullptr; // a loop the thread is to join, not yet taken
        bool working = false;   // the thread is in a loop's pieces

        void Hand(Loop& loop)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                handed = &loop;
            }
            wake.notify_one();
        }

        // Returns once the thread has left the loop handed to it, or been told not to come.
        void Withdraw()
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (handed != nullptr) {
                handed = nullptr; // not yet come: every piece is taken (or the loop given up)
                return;
            }
            wake.wait(lock, [&] { return !working; });
        }

        void Serve(Pool& pool, int number)
        {
            tInLoop = true;
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                wake.wait(lock, [&] { return handed != nullptr; });
                Loop* loop = handed;
                handed = nullptr;
                working = true;
                lock.unlock();
                pool.WakeMore(*loop);
                loop->Work(number);
                lock.lock();
                working = false;
                wake.notify_one();
            }
        }
    };

    static std::atomic<Pool*> sPool;

    // At least `count` kept threads, or as many as the system gives.
    void Grow(int count)
    {
        try {
            while (int(mWorkers.size()) < count) {
                mWorkers.push_back(std::make_unique<Worker>());
                Worker* worker = mWorkers.back().get();
                const int number = int(mWorkers.size());
                std::thread(&Worker::Serve, worker, std::ref(*this), number).detach(); // never ended, as the pool
            }
        } catch (const std::system_error&) {
            // No more threads to be had: those there share it all.
            mWorkers.pop_back();
        }
    }

    // Wakes up to two more of the loop's workers while pieces are left for them; called by each of the
    // loop's threads as it comes.
    void WakeMore(Loop& loop)
    {
        for (int k = 0; k < 2 && loop.next.load(std::memory_order_relaxed) < loop.pieces; ++k) {
            const int w = mToWake.fetch_add(1, std::memory_order_relaxed);
            if (w >= mHelpers)
                return;
            mWorkers[size_t(w)]->Hand(loop);
        }
    }

    // Waits for the workers' parts of the loop, once the caller has taken its last piece or given the
    // loop up. No worker is woken after this: a thread wakes the next ones before it takes pieces, and
    // each is waited for in the order they were woken, so a worker's own wakes are done by the time it
    // is waited for.
    void Finish()
    {
        tInLoop = false;
        const int woken = std::min(mToWake.exchange(mHelpers, std::memory_order_relaxed), mHelpers);
        for (int w = 0; w < woken; ++w)
            mWorkers[size_t(w)]->Withdraw();
    }

    std::mutex mRunning;                           // held by the loop running on the pool
    std::vector<std::unique_ptr<Worker>> mWorkers; // changed only under mRunning
    int mHelpers = 0;                              // workers the running loop may wake
    std::atomic<int> mToWake{0};                   // the next of them to wake
};

std::atomic<Pool*> Pool::sPool{nullptr};
const int sForkHook = pthread_atfork(nullptr, nullptr, &Pool::AfterFork);

} // namespace

void SetWorkerThreadCount(int count) { sWorkerThreads.store(count < 0 ? 0 : count); }

int GetWorkerThreadCount()
{
    const int count = sWorkerThreads.load();
    if (count > 0)
        return count;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? int(hardware) : 1;
}

void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t, int)>& body)
{
    if (count <= 0)
        return;
    grain = std::max<int64_t>(grain, 1);
    const int64_t pieces = (count + grain - 1) / grain;
    const int threads = int(std::min<int64_t>(GetWorkerThreadCount(), pieces));
    Loop loop{body, count, grain, pieces};
    if (threads <= 1) {
        loop.Work(0);
        return;
    }
    // A loop inside another's piece, or beside another thread's loop, starts threads of its own.
    if (tInLoop || !Pool::Get().Run(loop, threads))
        RunOnNewThreads(loop, threads);
}

} // namespace KCORE
