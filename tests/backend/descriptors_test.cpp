// The backend client's descriptors are close-on-exec: a program the application starts (the in-app
// browser's web processes among them, which WebKit starts with what they inherit) holds no connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/backend/http_client.hpp"

namespace nivora::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every socket or pipe of this process that a child started by exec would inherit, by number.
std::vector<int> inheritable_sockets_and_pipes() {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !(target.starts_with("socket:") || target.starts_with("pipe:"))) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  return found;
}

TEST(BackendDescriptors, AConnectionInFlightAndTheClientsOwnAreCloseOnExec) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // What this test program inherited from whoever started it is not the client's.
  const std::vector<int> before = inheritable_sockets_and_pipes();
  const auto opened_since = [&] {
    std::vector<int> fresh = inheritable_sockets_and_pipes();
    std::erase_if(fresh, [&](int fd) { return std::ranges::find(before, fd) != before.end(); });
    return fresh;
  };

  auto client = HttpClient::create({});
  ASSERT_TRUE(client) << client.error();
  std::thread sender([&] {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/probe";
    request.timeout = 10s;
    (void)(*client)->send(request);
  });
  // Accepted: the client's connection is open (and waits for the reply) while the descriptors are looked at.
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(opened_since(), std::vector<int>{});
  constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(peer, kReply.data(), kReply.size()), static_cast<ssize_t>(kReply.size()));
  ::close(peer);
  sender.join();
  EXPECT_EQ(opened_since(), std::vector<int>{});
  ::close(listener);
}

}  // namespace
}  // namespace nivora::backend
