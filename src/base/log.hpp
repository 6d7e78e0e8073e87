// The diagnostic log: facilities write notes about what they chose not to do
// (a hand-off that failed, a message dropped). The program installs no
// receiver, so the notes are neither shown nor stored; a test can install one
// to see them.
#pragma once

#include <functional>
#include <string_view>

namespace tarvix::base::log {

enum class Level { error, debug };

using Receiver = std::function<void(Level, std::string_view)>;

// Any thread. Without a receiver the note goes nowhere.
void write(Level level, std::string_view text);
// Replaces the receiver (none: notes go nowhere again) and returns the old one.
Receiver set_receiver(Receiver receiver);

}  // namespace tarvix::base::log
