/*
 * Wraps one TCP descriptor, which the object owns from Create or Accept until its destructor
 * closes it. A server calls Create, Bind, Listen and then Accept into an empty SocketTCP; a client
 * calls Create and Connect. Send and Receive then make a single system call each and report the
 * bytes moved through their in-out argument. On a non-blocking socket, having to wait counts as
 * success there and in Connect, but not in Accept.
 */
#include "kcore/sockettcp_posix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/sockettcp_posix";

SocketTCP::SocketTCP() : mHandle(INVALID_SOCKET) {}

SocketTCP::~SocketTCP()
{
    if (mHandle != INVALID_SOCKET) {
        close(mHandle); // the descriptor is released even when close reports an error
        mHandle = INVALID_SOCKET;
    }
}

bool SocketTCP::CheckHandle() const
{
    // The condition is tested again in the return, so callers still fail cleanly if execution
    // continues past the assertion.
    K_ASSERT_AT(kSource, __LINE__, mHandle != INVALID_SOCKET, "mHandle!=INVALID_SOCKET");
    return mHandle != INVALID_SOCKET;
}

bool SocketTCP::Create(bool nonBlocking)
{
    K_ASSERT_AT(kSource, __LINE__, mHandle == INVALID_SOCKET, "mHandle == INVALID_SOCKET");
    if (mHandle != INVALID_SOCKET)
        return false;
    // Passing the flags to socket itself leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    mHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (mHandle == INVALID_SOCKET)
        return false;
    // A listening port may be taken again while an earlier connection lingers in TIME_WAIT, as the
    // other platform allows; two live listeners on one port stay impossible.
    int on = 1;
    setsockopt(mHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return true;
}

bool SocketTCP::Bind(const sockaddr_in& address)
{
    if (!CheckHandle() || !IsLoopback(address))
        return false;
    return bind(mHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool SocketTCP::Listen(int backlog)
{
    if (!CheckHandle())
        return false;
    return listen(mHandle, backlog) == 0;
}

bool SocketTCP::Accept(sockaddr_in& address, SocketTCP& NewSocket)
{
    if (!CheckHandle())
        return false;
    K_ASSERT_AT(kSource, __LINE__, NewSocket.mHandle == INVALID_SOCKET, "NewSocket.mHandle==INVALID_SOCKET");
    if (NewSocket.mHandle != INVALID_SOCKET)
        return false;
    // The accepted socket inherits the listener's blocking mode.
    int listenerFlags = fcntl(mHandle, F_GETFL);
    // accept4 does not copy O_NONBLOCK from the listener, so it is passed explicitly. The -1 test
    // matters because a failed F_GETFL has every bit set and would read as non-blocking.
    int flags = SOCK_CLOEXEC | ((listenerFlags != -1 && (listenerFlags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0);
    socklen_t length = sizeof address;
    SocketHandle h = accept4(mHandle, reinterpret_cast<sockaddr*>(&address), &length, flags);
    // Also taken when a non-blocking listener has no connection waiting; NewSocket then stays
    // empty and can be used for the next try.
    if (h == INVALID_SOCKET)
        return false;
    NewSocket.mHandle = h;
    return true;
}

bool SocketTCP::Connect(const sockaddr_in& address)
{
    if (!CheckHandle())
        return false;
    int err = 0;
    // A non-loopback address never reaches connect; it gets an error code of its own and leaves
    // through the same reporting path.
    if (!IsLoopback(address))
        err = EADDRNOTAVAIL;
    else if (connect(mHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        err = errno;
    // EINPROGRESS means the connection is still being made; its outcome shows later through
    // HasNoError.
    if (err == 0 || err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK)
        return true;
    char text[256];
    // Relies on the GNU strerror_r, which returns the message and may leave the buffer unused.
    DebugPrint("SocketTCP error: %s", strerror_r(err, text, sizeof text));
    return false;
}

bool SocketTCP::Send(const void* bytes, int& length)
{
    if (!CheckHandle() || length < 0) {
        length = 0;
        return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE.
    // The call may take only part of the data: if 400 of 1000 bytes go, length becomes 400 and the
    // caller must offer the other 600 again.
    ssize_t n = send(mHandle, bytes, size_t(length), MSG_NOSIGNAL);
    if (n >= 0) {
        length = int(n);
        return true;
    }
    int err = errno;
    length = 0;
    return err == EAGAIN || err == EWOULDBLOCK;
}

bool SocketTCP::Receive(void* buffer, int& size)
{
    if (!CheckHandle() || size < 0) {
        size = 0;
        return false;
    }
    ssize_t n = recv(mHandle, buffer, size_t(size), 0);
    if (n >= 0) {
        size = int(n);
        return true;
    }
    int err = errno;
    size = 0;
    // Success with size 0 therefore covers both no data yet and a closed peer.
    return err == EAGAIN || err == EWOULDBLOCK;
}

bool SocketTCP::HasNoError() const
{
    int err = 0;
    socklen_t length = sizeof err;
    // Reading SO_ERROR also clears it, so a pending error is reported by one call only. With no
    // handle open, getsockopt itself fails and the answer is false.
    if (getsockopt(mHandle, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        return false;
    return err == 0;
}

} // namespace KCORE
