/*
 * Raises a stop or finish request under the shared mutex, then wakes the waiting threads once it
 * is unlocked.
 */
#include "media/control.h"

namespace tulvo::media {

namespace {

void raise(Control& control, std::atomic<uint8_t>& flag)
{
    {
        std::lock_guard lock(control.mutex);
        flag.exchange(1);
    }
    control.wakeup.notify_all();
}

}  // namespace

void Control::requestStop() { raise(*this, stop); }
void Control::requestFinish() { raise(*this, finish); }

}  // namespace tulvo::media
