// Base of the library's sockets over BSD sockets. While any socket object exists the socket thread
// runs; the first socket starts it and the last one stops it. Only loopback addresses are used.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "kcore/stringallocator.h"
#include "kcore/threadsafeobject.h"

namespace KCORE {

typedef int SocketHandle;
constexpr SocketHandle INVALID_SOCKET = -1;

class Socket {
public:
    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual bool IsValid() const = 0;
    virtual bool HasNoError() const = 0;

    // "host:port" to an IPv4 address; 0.0.0.0 port 0 when the name gives no IPv4 address.
    static sockaddr_in ResolveAddress(const char* text);
    // "a.b.c.d", followed by ":port" when the port is not 0.
    static String AddressToString(const sockaddr_in& address);
    // True for 127.0.0.0/8, the only addresses the sockets bind, connect or send to.
    static bool IsLoopback(const sockaddr_in& address);

    static ThreadSafeObject s_Lock; // serialises start and stop of the socket thread
    static int32_t s_Count;         // live socket objects
};

// The level of connection-oriented sockets; it adds nothing of its own.
class StreamSocket : public Socket {};

} // namespace KCORE
