// A BYE that ends a call of a call-transfer session: the session is told which of its calls
// ended, and a first call that the session's handler leaves in place ends here, out of every
// place of its line (it may still be the line's current call, whose end the line is told).
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/phone/phonecall.h"

// true when the BYE is for a call of the session (the caller has answered it 200 or will).
bool ct_session_bye_received(CtSession* session, osip_message_t* bye);
