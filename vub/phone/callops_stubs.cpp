// Call operations whose work is still to come; each file that builds one takes its entry out
// of here.
#include "vub/phone/callops.h"

int phone_reinvite(CallOut&, line&, int) {
    return -1;
}

int phone_refer(CallOut&, PhoneCall*, std::string&, const char*, const char*) {
    return -1;
}

int phone_flashhook(CallOut&, line&) {
    return -1;
}

int phone_dtmf(CallOut&, line&) {
    return -1;
}

int phone_transfer_invite(CallOut&, line&, const std::string&) {
    return -1;
}
