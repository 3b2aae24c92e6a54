// The call operations of the running phone: made from the phone's stack, socket and accounts
// when a line first places a call, and made again when the phone's stack or socket changed.
#pragma once

#include "vub/core/app.h"
#include "vub/phone/callout.h"

// The call operations of phone when it is the SIP phone (its INVITE answers then reach them);
// otherwise g_callout (null when no operations are set).
CallOut* phone_callout(phone_iface* phone);
