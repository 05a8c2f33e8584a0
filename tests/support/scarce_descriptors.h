// Leaves the process only a few free descriptors: lowers the soft
// RLIMIT_NOFILE to the lowest value below which exactly `free` descriptor
// numbers are unused, and restores the limit when it goes (or on restore()).
// Sockets a test needs must exist before; the server under test then runs
// out when it accepts.
//
// Process-wide: use from the test's thread, one at a time.
//
//   auto fd = ::socket(...);                // made while descriptors are plenty
//   test::ScarceDescriptors scarce(2);
//   ASSERT_TRUE(scarce.lowered());
#pragma once

#include <sys/resource.h>

namespace tavi_voice::test {

class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(int free);
  ~ScarceDescriptors() { restore(); }
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

  // Whether the limit was lowered (false: it could not be read or set).
  bool lowered() const { return lowered_; }
  // Puts the old limit back; later calls do nothing.
  bool restore();

 private:
  rlimit old_{};
  bool lowered_ = false;
};

}  // namespace tavi_voice::test
