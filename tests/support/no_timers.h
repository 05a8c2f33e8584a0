// No timer to be had: RLIMIT_SIGPENDING's soft limit is 0 while a NoTimers
// lives, for this process and the children it starts meanwhile (a POSIX
// timer reserves its signal against that limit). The soft limit only, so it
// comes back without privilege.
//
//   std::optional<NoTimers> none(std::in_place);
//   ChildProcess child(...);  // inherits the limit
//   none.reset();
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace tavi_voice::test {

class NoTimers {
 public:
  NoTimers() {
    EXPECT_EQ(::getrlimit(RLIMIT_SIGPENDING, &own_), 0);
    rlimit none = own_;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_SIGPENDING, &none), 0);
  }
  ~NoTimers() { EXPECT_EQ(::setrlimit(RLIMIT_SIGPENDING, &own_), 0); }
  NoTimers(const NoTimers&) = delete;
  NoTimers& operator=(const NoTimers&) = delete;

 private:
  rlimit own_{};
};

}  // namespace tavi_voice::test
