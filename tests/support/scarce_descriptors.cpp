/*
 * Lowers the soft descriptor limit so that exactly `free` unused descriptor numbers lie below it,
 * and keeps the old limit for one restore.
 */
#include "tests/support/scarce_descriptors.h"

#include <fcntl.h>

namespace tavi_voice::test {

ScarceDescriptors::ScarceDescriptors(int free) {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  int limit = 0;
  // Counts from 0 the numbers that F_GETFD reports unused. limit ends one past the free-th unused
  // number.
  for (int free_slots = 0; free_slots < free; ++limit)
    if (::fcntl(limit, F_GETFD) == -1) ++free_slots;
  rlimit tight = old_;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

bool ScarceDescriptors::restore() {
  if (!lowered_) return true;
  lowered_ = false;
  return ::setrlimit(RLIMIT_NOFILE, &old_) == 0;
}

}  // namespace tavi_voice::test
