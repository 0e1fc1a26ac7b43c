// The sockets of a server on this machine: a TCP listener on an address and port, and who is at
// the other end of an accepted connection. For a connection over the loopback the kernel knows
// the owner of the client's socket (its socket table, asked through sock_diag), so a server that
// must answer only its own user can tell, rather than trusting every local process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

struct Listener {
  int fd = -1;
  int port = 0;  // the port it got (the one asked for, or a free one for 0)
};

// Listens on a numeric address (IPv4 or IPv6; "localhost" is 127.0.0.1) and port (0: any free
// one). Nothing with a one-line reason in *error.
std::optional<Listener> listen_tcp(const std::string& address, int port, std::string* error);

// Listens on a Unix socket at `path` (mode 0600; a socket left there by an earlier run is
// replaced, anything else there is refused). Nothing with a one-line reason in *error.
std::optional<Listener> listen_unix(const std::string& path, std::string* error);

// The uid that owns the other end of the accepted connection `fd`: the peer's credentials of a
// Unix socket, or for TCP over the loopback the owner of the client's socket. Nothing when it
// cannot be told (a client on another machine, a table that cannot be read).
std::optional<uint32_t> peer_uid(int fd);

// The other end's address as text ("127.0.0.1", "::1", "local" on a Unix socket), "" when there
// is none.
std::string peer_address(int fd);

// Ends the connection in both directions (its owner still closes the descriptor).
void shut_connection(int fd);
void close_socket(int fd);

}  // namespace host
