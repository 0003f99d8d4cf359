// TCP socket: create, bind, listen, accept, connect, send and receive, each a single call.
#pragma once

#include "kcore/socket_posix.h"

namespace KCORE {

class SocketTCP : public StreamSocket {
public:
    SocketTCP();
    ~SocketTCP() override;

    bool Create(bool nonBlocking);
    bool Bind(const sockaddr_in& address); // loopback addresses only
    bool Listen(int backlog);
    // NewSocket must hold no handle; it receives the accepted one (non-blocking like this socket).
    bool Accept(sockaddr_in& address, SocketTCP& NewSocket);
    // Starting a non-blocking connect counts as success.
    bool Connect(const sockaddr_in& address); // loopback addresses only
    // One call each; length and size are in: bytes offered or room, out: bytes moved. A call that
    // would block succeeds with 0; a closed peer gives Receive success with 0.
    virtual bool Send(const void* bytes, int& length);
    virtual bool Receive(void* buffer, int& size);

    bool IsValid() const override { return mHandle != INVALID_SOCKET; }
    bool HasNoError() const override;
    SocketHandle GetHandle() const { return mHandle; }

private:
    bool CheckHandle() const;
    SocketHandle mHandle;
};

} // namespace KCORE
