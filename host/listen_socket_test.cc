/*
 * Connects real loopback sockets within one process, so the client's owner is known beforehand: it
 * is the user running the test. Each listener takes port 0, so the tests cannot collide with a
 * port in use.
 */
#include "host/listen_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/directory.h"

namespace host {
namespace {

// A client connected to the listener, and the server's end of it.
struct Pair {
  int client = -1, server = -1;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

Pair connect_to(const Listener& l) {
  Pair p;
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One thread can do both ends, because the kernel completes the connection in the listen queue
  // before accept is called.
  p.server = ::accept(l.fd, nullptr, nullptr);
  return p;
}

TEST(ListenSocket, TellsTheOwnerOfALoopbackClient) {
  std::string err;
  auto l = listen_tcp("127.0.0.1", 0, &err);
  ASSERT_TRUE(l) << err;
  EXPECT_GT(l->port, 0);
  Pair p = connect_to(*l);
  ASSERT_GE(p.server, 0);
  EXPECT_EQ(peer_address(p.server), "127.0.0.1");
  std::optional<uint32_t> uid = peer_uid(p.server);
  ASSERT_TRUE(uid) << "the kernel's socket table (sock_diag) could not be asked";
  EXPECT_EQ(*uid, own_uid());
  close_socket(l->fd);
}

TEST(ListenSocket, RefusesWhatIsNoNumericAddress) {
  std::string err;
  // A host name fails at address parsing, before a socket is made, and no name lookup takes place.
  EXPECT_FALSE(listen_tcp("example.org", 0, &err));
  EXPECT_NE(err.find("example.org"), std::string::npos);
  auto l = listen_tcp("localhost", 0, &err);
  ASSERT_TRUE(l) << err;
  close_socket(l->fd);
}

}  // namespace
}  // namespace host
