// What the phone's own files share beside the class: the phone the agent's timers drive, and
// the STUN probe's timer callback (armed at start, moved on by the first answer).
#pragma once

class SipPhone;

namespace sipphone_shared {

extern SipPhone* g_phone;
int stun_timer(void* arg);

}  // namespace sipphone_shared
