/*
 * Opens listening sockets for TCP and Unix paths and tells who is at the other end of an accepted
 * connection. The listen functions return an open descriptor that the caller must close; on
 * failure they close what they opened and leave a reason in *error. peer_uid takes one of two
 * ways: a Unix socket carries its peer's credentials, while a loopback TCP connection is looked up
 * in the kernel's socket table by its two addresses.
 */
#include "host/listen_socket.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// One buffer large enough for either family. The family field lies at the same place in each
// member, so any.sa_family tells which one to read.
union Address {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

bool loopback(const Address& a) {
  if (a.any.sa_family == AF_INET) return (ntohl(a.v4.sin_addr.s_addr) >> 24) == 127;
  if (a.any.sa_family != AF_INET6) return false;
  const in6_addr& x = a.v6.sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&x)) return true;
  return IN6_IS_ADDR_V4MAPPED(&x) && x.s6_addr[12] == 127;
}

// The owner of the socket whose source is `from` and destination `to`: the client's end of a
// connection whose server end has these the other way round.
std::optional<uint32_t> socket_owner(const Address& from, const Address& to) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } q{};
  q.head.nlmsg_len = sizeof q;
  q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.head.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = static_cast<uint8_t>(from.any.sa_family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the state of the client's socket does not keep it from being found.
  q.req.idiag_states = ~0u;
  // No cookie is known here, so the kernel is told to match on addresses and ports alone.
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (from.any.sa_family == AF_INET) {
    // Ports and addresses are copied as they stand: both structures hold them in network byte
    // order.
    q.req.id.idiag_sport = from.v4.sin_port;
    q.req.id.idiag_dport = to.v4.sin_port;
    std::memcpy(q.req.id.idiag_src, &from.v4.sin_addr, 4);
    std::memcpy(q.req.id.idiag_dst, &to.v4.sin_addr, 4);
  } else {
    q.req.id.idiag_sport = from.v6.sin6_port;
    q.req.id.idiag_dport = to.v6.sin6_port;
    std::memcpy(q.req.id.idiag_src, &from.v6.sin6_addr, 16);
    std::memcpy(q.req.id.idiag_dst, &to.v6.sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> uid;
  if (::sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof q)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    // A refusal or a socket not found comes back as an NLMSG_ERROR message, which fails the type
    // test and leaves uid empty.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
        NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      uid = m->idiag_uid;
    }
  }
  ::close(nl);
  return uid;
}

}  // namespace

std::optional<Listener> listen_tcp(const std::string& address, int port, std::string* error) {
  const std::string host = address == "localhost" ? "127.0.0.1" : address;
  Address a{};
  socklen_t len = 0;
  if (::inet_pton(AF_INET, host.c_str(), &a.v4.sin_addr) == 1) {
    a.v4.sin_family = AF_INET;
    a.v4.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof a.v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a.v6.sin6_addr) == 1) {
    a.v6.sin6_family = AF_INET6;
    a.v6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof a.v6;
  } else {
    *error = "cannot listen on " + address + ": not a numeric address";
    return std::nullopt;
  }
  int fd = ::socket(a.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener to IPv6: one on "::" takes no IPv4 clients.
  if (a.any.sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, &a.any, len) != 0 || ::listen(fd, 128) != 0) {
    *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
             std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  // Asked back from the kernel because port 0 lets bind choose one; the caller learns the real
  // number from here.
  Address got{};
  socklen_t glen = sizeof got;
  ::getsockname(fd, &got.any, &glen);
  Listener l;
  l.fd = fd;
  l.port = ntohs(got.any.sa_family == AF_INET ? got.v4.sin_port : got.v6.sin6_port);
  return l;
}

std::optional<Listener> listen_unix(const std::string& path, std::string* error) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for its closing zero, which the zeroed structure supplies: with
  // Linux's 108-byte sun_path the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    *error = "cannot listen on " + path + ": not a usable socket path";
    return std::nullopt;
  }
  path.copy(a.sun_path, path.size());
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "cannot listen on " + path + ": something else is there";
      return std::nullopt;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Made 0600 from the start: the umask decides the mode bind gives it.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 128) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  Listener l;
  l.fd = fd;
  return l;
}

std::optional<uint32_t> peer_uid(int fd) {
  Address local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  if (::getsockname(fd, &local.any, &llen) != 0) return std::nullopt;
  if (local.any.sa_family == AF_UNIX) {
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return std::nullopt;
    return cred.uid;
  }
  if (::getpeername(fd, &remote.any, &rlen) != 0) return std::nullopt;
  // Only a client on this machine has its socket in this kernel's table, so any other address ends
  // here without an owner.
  if (local.any.sa_family != remote.any.sa_family || !loopback(remote)) return std::nullopt;
  // Remote goes first: the client's own socket has its address as source and ours as destination.
  // The other order would find the server's end and report our own uid.
  return socket_owner(remote, local);
}

std::string peer_address(int fd) {
  Address a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, &a.any, &len) != 0) return "";
  if (a.any.sa_family == AF_UNIX) return "local";
  char text[INET6_ADDRSTRLEN] = "";
  if (a.any.sa_family == AF_INET) ::inet_ntop(AF_INET, &a.v4.sin_addr, text, sizeof text);
  if (a.any.sa_family == AF_INET6) ::inet_ntop(AF_INET6, &a.v6.sin6_addr, text, sizeof text);
  return text;
}

void shut_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void close_socket(int fd) {
  ::close(fd);
}

}  // namespace host
