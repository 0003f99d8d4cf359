// The editor link draining a burst of small messages that the editor sent faster than they are read:
// 60,000 8-byte frames fit the 1 MiB read buffer, 500,000 do not. The cost per frame ("per_frame")
// should be the same for both. A burst of pings also costs the pongs that answer them ("per_ping").
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kbag/kkipc.h"

namespace {

// The editor's end: a loopback listener and the one connection it accepts.
struct Editor {
    int listener = -1;
    int fd = -1;
    kkIpcConnection* con = nullptr;

    Editor()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        con = kkIpcCreate(("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
        pollfd p = {listener, POLLIN, 0};
        if (con && poll(&p, 1, 5000) == 1)
            fd = accept(listener, nullptr, nullptr);
    }
    ~Editor()
    {
        kkIpcDestroy(con);
        if (fd >= 0)
            close(fd);
        close(listener);
    }
};

void SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

void BM_DrainBurstOfSmallFrames(benchmark::State& state)
{
    const int64_t frames = state.range(0);
    Editor editor;
    if (editor.fd < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int32_t header[2] = {70, 0};
    std::vector<uint8_t> burst(size_t(frames) * sizeof header);
    for (int64_t i = 0; i < frames; ++i)
        std::memcpy(burst.data() + size_t(i) * sizeof header, header, sizeof header);

    for (auto _ : state) {
        std::thread writer([&] { SendAll(editor.fd, burst); });
        int64_t delivered = 0;
        while (delivered < frames) {
            const kkIpcMessage* m = kkIpcUpdate(editor.con);
            if (!m)
                continue;
            if (m->id != 70) {
                state.SkipWithError("the link reported an event");
                break;
            }
            ++delivered;
        }
        writer.join();
    }
    state.counters["per_frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same burst made of pings with one message behind them: each ping is answered by a pong, which the
// editor reads as it comes.
void BM_AnswerBurstOfPings(benchmark::State& state)
{
    const int64_t pings = state.range(0);
    Editor editor;
    if (editor.fd < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int32_t ping[2] = {KK_IPC_PING, 0}, last[2] = {70, 0};
    std::vector<uint8_t> burst(size_t(pings + 1) * sizeof ping);
    for (int64_t i = 0; i < pings; ++i)
        std::memcpy(burst.data() + size_t(i) * sizeof ping, ping, sizeof ping);
    std::memcpy(burst.data() + size_t(pings) * sizeof ping, last, sizeof last);

    for (auto _ : state) {
        std::thread writer([&] { SendAll(editor.fd, burst); });
        std::thread reader([&] {
            // Takes the pongs until the link has been quiet a while after the burst.
            std::vector<uint8_t> chunk(1 << 16);
            pollfd p = {editor.fd, POLLIN, 0};
            while (poll(&p, 1, 200) == 1 && recv(editor.fd, chunk.data(), chunk.size(), 0) > 0) {
            }
        });
        for (;;) {
            const kkIpcMessage* m = kkIpcUpdate(editor.con);
            if (!m)
                continue;
            if (m->id != 70)
                state.SkipWithError("the link reported an event");
            break;
        }
        writer.join();
        state.PauseTiming();
        reader.join();
        state.ResumeTiming();
    }
    state.counters["per_ping"] =
        benchmark::Counter(double(pings), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_DrainBurstOfSmallFrames)->Arg(60000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnswerBurstOfPings)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();
