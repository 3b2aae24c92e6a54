// The NOTIFY with which the transferee side of a call transfer tells the transferor how the
// call to the transfer target went: Event "refer", Subscription-State "terminated" and a
// message/sipfrag status line.
#pragma once

#include "vub/phone/callout.h"

inline constexpr const char* CT_SIPFRAG_OK = "SIP/2.0 200 OK\r\n";
inline constexpr const char* CT_SIPFRAG_BUSY = "SIP/2.0 480 Remote Busy\r\n";

// The NOTIFY in the call's dialog on a new non-INVITE client transaction. 0 when it is on its
// way; -1 when it cannot be built ("build notify message error!") or its transaction cannot be
// started (the message is freed then).
int phone_ct_notify(CallOut& co, PhoneCall* call, const char* sipfrag);
