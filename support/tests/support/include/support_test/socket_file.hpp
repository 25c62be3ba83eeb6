#pragma once
// A Unix socket at a path, to stand where a file is expected. A socket's
// address holds at most 107 bytes, less than a build tree's scratch paths,
// so it is bound by its name from inside its directory.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace support_test {

// The bound socket's descriptor, or -1.
inline int bind_socket(const std::filesystem::path& path) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  if (name.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const std::filesystem::path back = std::filesystem::current_path();
  std::error_code error;
  std::filesystem::current_path(path.parent_path(), error);
  const bool bound =
      !error && ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  std::filesystem::current_path(back, error);
  if (!bound) {
    ::close(sock);
    return -1;
  }
  return sock;
}

}  // namespace support_test
