#include "kcore/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// How long a thread looks for what it waits for before it sleeps: about the serial step between two
// loops of a build's stage, which waking sleeping threads would take longer than.
constexpr std::chrono::microseconds kSpin{1000};

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until done() or kSpin has passed; whether done() came true.
template <typename Done>
bool SpinUntil(Done done)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
            Pause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}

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

// Threads kept waiting between loops: starting threads for every loop costs as much as a small
// loop's whole work. Workers 1 to n - 1 of a loop on n threads are the pool's first n - 1 threads;
// the pool grows to the most a loop has asked for. Never destroyed, so that no thread waits on a
// lock that is gone while the process ends.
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
        {
            std::lock_guard<std::mutex> lock(mMutex);
            try {
                while (int(mThreads.size()) < threads - 1) {
                    const int worker = int(mThreads.size()) + 1;
                    mThreads.emplace_back([this, worker, seen = mRound.load()] { Serve(worker, seen); });
                }
            } catch (const std::system_error&) {
                // No more threads to be had: those there share it all.
            }
            mWanted = std::min(threads, int(mThreads.size()) + 1);
            mBusy.store(mWanted - 1, std::memory_order_relaxed);
            mLoop = &loop;
            ++mRound;
        }
        mWake.notify_all();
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
    static std::atomic<Pool*> sPool;

    // Waits for the workers' parts of the round's loop.
    void Finish()
    {
        tInLoop = false;
        // The last pieces are most often a moment from done: looked for before sleeping.
        SpinUntil([&] { return mBusy.load(std::memory_order_acquire) == 0; });
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mBusy.load(std::memory_order_acquire) == 0; });
        mLoop = nullptr;
    }

    // Worker `worker`'s life: each round, its part in the round's loop if the loop wants it. Loops
    // come in runs, one straight after another: a worker looks for the next round a little while
    // before it sleeps, since waking a sleeping thread costs more than most loops' pieces.
    void Serve(int worker, uint64_t seen)
    {
        tInLoop = true;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mRound.load(std::memory_order_relaxed) == seen) {
                lock.unlock();
                SpinUntil([&] { return mRound.load(std::memory_order_relaxed) != seen; });
                lock.lock();
            }
            mWake.wait(lock, [&] { return mRound.load(std::memory_order_relaxed) != seen; });
            seen = mRound.load(std::memory_order_relaxed);
            if (worker >= mWanted)
                continue;
            Loop* loop = mLoop;
            lock.unlock();
            loop->Work(worker);
            const bool last = mBusy.fetch_sub(1, std::memory_order_acq_rel) == 1;
            lock.lock();
            if (last)
                mDone.notify_one();
        }
    }

    std::mutex mRunning; // held by the loop running on the pool
    std::mutex mMutex;   // guards what follows
    std::condition_variable mWake, mDone;
    std::vector<std::thread> mThreads;
    Loop* mLoop = nullptr;
    std::atomic<uint64_t> mRound{0}; // loops started; changed only under mMutex
    int mWanted = 0;                 // threads in this round's loop, the caller's among them
    std::atomic<int> mBusy{0};       // workers still in it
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
