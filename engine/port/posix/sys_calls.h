// The socket system calls that move data for the POSIX layer (socket_ops.cpp and the epoll
// backend), each named once here. In the library every name is the system call itself: no
// wrapper, no cost, no symbol. A test target compiles the layer's sources again with
// VLT_SYSCALL_FAULTS defined and links the fault layer (tests/faults/SyscallFaults.cpp), which
// may fail a call with EINTR, EAGAIN or ENOMEM or shorten a write before it reaches the kernel.
#ifndef VLT_PORT_POSIX_SYS_CALLS_H
#define VLT_PORT_POSIX_SYS_CALLS_H

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#if defined(VLT_SYSCALL_FAULTS)
namespace vlt {
namespace port {
namespace faults {
ssize_t Recv(int fd, void* buffer, size_t length, int flags);
ssize_t Send(int fd, const void* data, size_t length, int flags);
ssize_t SendMsg(int fd, const struct msghdr* message, int flags);
int Accept4(int fd, struct sockaddr* address, socklen_t* length, int flags);
int EpollCtl(int epollFd, int op, int fd, struct epoll_event* event);
}  // namespace faults
}  // namespace port
}  // namespace vlt
#define VLT_SYS_RECV ::vlt::port::faults::Recv
#define VLT_SYS_SEND ::vlt::port::faults::Send
#define VLT_SYS_SENDMSG ::vlt::port::faults::SendMsg
#define VLT_SYS_ACCEPT4 ::vlt::port::faults::Accept4
#define VLT_SYS_EPOLL_CTL ::vlt::port::faults::EpollCtl
#else
#define VLT_SYS_RECV ::recv
#define VLT_SYS_SEND ::send
#define VLT_SYS_SENDMSG ::sendmsg
#define VLT_SYS_ACCEPT4 ::accept4
#define VLT_SYS_EPOLL_CTL ::epoll_ctl
#endif

#endif  // VLT_PORT_POSIX_SYS_CALLS_H
