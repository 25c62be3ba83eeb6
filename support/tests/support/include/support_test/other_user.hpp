#pragma once
// Doing something as another local user would: the tests run as root, so a
// forked child becomes an unprivileged uid (nobody's) and does it there. The
// child's exit status is the answer; it never returns into the test.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace support_test {

inline constexpr uid_t other_user = 65534;

// Runs `body` in a child as `other_user`; its return value is the child's
// exit status, 100 when the child could not become that user, -1 when it
// did not exit (a signal ended it).
template <typename Body>
int as_other_user(Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) std::_Exit(100);
    std::_Exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace support_test
