// Looking at processes a test started, from the outside.
#pragma once

#include <sys/types.h>

namespace support {

// Whether `pid` is a live process (a zombie waiting for its reaper counts as
// gone: it holds nothing and runs nothing).
bool process_alive(pid_t pid);

}  // namespace support
