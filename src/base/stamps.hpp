// Start-up stamps, for the start-up benchmark: when TARVIX_STARTUP_STAMPS
// names a file, each stamp appends a line "NAME NANOSECONDS" to it, the time
// read from CLOCK_MONOTONIC (the clock the benchmark reads before it starts
// the program). Without it a stamp costs one branch and writes nothing.
#pragma once

namespace tarvix::base {

inline constexpr const char* k_stamps_variable = "TARVIX_STARTUP_STAMPS";

// Any thread; one write per stamp, so lines from threads do not mix.
void stamp(const char* name);
// Whether stamps are being written (to skip work done only for them).
bool stamps_on();

}  // namespace tarvix::base
