// Picking a waiting call out of a line's call list (list-compare form: 0 = match, -1 = none).
#pragma once

#include "vub/core/line_if.h"

// The call belongs to that number (contact) of its account.
int pending_call_contact_cmp(const void* call, const void* contact);
// The line's chosen call-id (line::pending_dial, set by the console phone's "hd" word) begins
// with the call's Call-ID; a match uses the choice up (it is cleared).
int pending_call_callid_cmp(const void* call, line* l);
