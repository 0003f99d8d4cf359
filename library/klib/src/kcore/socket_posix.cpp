/*
 * Ties the life of the socket thread to the number of live Socket objects and provides the IPv4
 * address helpers. The constructor and destructor change s_Count under s_Lock, so starting and
 * stopping the thread never overlap. The helpers are static and touch none of that shared state.
 */
#include "kcore/socket_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "kcore/initorder.h"
#include "kcore/kprintf.h"
#include "kcore/thread.h"
#include "kcore/threadsocket_posix.h"

namespace KCORE {

ThreadSafeObject Socket::s_Lock K_INIT_PRIORITY(KINIT_SOCKET_LOCK);
int32_t Socket::s_Count = 0;

Socket::Socket()
{
    ScopedLock lock(&s_Lock);
    if (s_Count == 0)
        ThreadSocket::Start();
    ++s_Count;
}

Socket::~Socket()
{
    ScopedLock lock(&s_Lock);
    // The lock is held until the thread has been joined, so a socket constructed meanwhile waits,
    // then finds a count of 0 and starts a new thread. The socket thread must therefore not need
    // s_Lock in order to finish.
    if (s_Count == 1) {
        ThreadSocket::RequestExit();
        while (ThreadSocket::IsRunning())
            Thread::Sleep(20);
        ThreadSocket::Join();
    }
    --s_Count;
}

sockaddr_in Socket::ResolveAddress(const char* text)
{
    // The host is the text before the first ':', the port the text after it up to the next ':'.
    const char* colon = std::strchr(text, ':');
    String host = colon ? String(text, size_t(colon - text)) : String(text);
    String port;
    if (colon) {
        const char* end = std::strchr(colon + 1, ':');
        port = end ? String(colon + 1, size_t(end - colon - 1)) : String(colon + 1);
    }

    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // A null service leaves the port in the results at 0.
    if (getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list) != 0)
        return result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addr && ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            result.sin_addr = in->sin_addr;
            result.sin_port = in->sin_port;
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

String Socket::AddressToString(const sockaddr_in& address)
{
    uint32_t a = ntohl(address.sin_addr.s_addr);
    String text = FormatString("%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    if (address.sin_port != 0)
        text += FormatString(":%i", int(ntohs(address.sin_port)));
    return text;
}

bool Socket::IsLoopback(const sockaddr_in& address)
{
    return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

} // namespace KCORE
