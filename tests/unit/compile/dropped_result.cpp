// Must not compile: a Result dropped unread.
#include "base/error.hpp"

tarvix::Result<void> may_fail();

void caller() {
  (void)may_fail();  // discarding on purpose is allowed
  may_fail();
}
