// Keeping the machine from sleeping while clips are being made. The display
// may still turn off. On Linux an inhibitor lock is held through
// systemd-inhibit when it is available; without it nothing happens.
#pragma once

#include <functional>

namespace keep_awake {

// Asks the system not to sleep until release(). A second hold while one is
// held changes nothing. The inhibitor process ends at release() and, at the
// latest, with the application.
void hold();
void release();

// Tests watch the calls: the observer gets true for each hold and false for
// each release, and while one is set no inhibitor is started.
void set_observer(std::function<void(bool held)> observer);

}  // namespace keep_awake
