#include "user_copy.hpp"

#include <sys/uio.h>
#include <unistd.h>

namespace ipu_sim {

// process_vm_readv and process_vm_writev on the process itself check every
// page and report EFAULT for an unmapped or protected one.

bool copy_from_user(void* to, std::uintptr_t from, std::size_t length) {
  if (from == 0) return false;
  iovec local{to, length};
  iovec remote{reinterpret_cast<void*>(from), length};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool copy_to_user(std::uintptr_t to, const void* from, std::size_t length) {
  if (to == 0) return false;
  iovec local{const_cast<void*>(from), length};
  iovec remote{reinterpret_cast<void*>(to), length};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

}  // namespace ipu_sim
