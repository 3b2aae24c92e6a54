#include "vub/core/app.h"
#include "vub/core/cmdline.h"
#include "vub/sipstack/osip.h"
#include "vub/sipstack/uri.h"

int main(int argc, char** argv) {
    // The store's timer settings go to the SIP stack.
    osip_timer_setter = set_osip_timer_value;
    osip_pound_setter = set_osip_pound_as_alphanum;
    vub_main(argc, argv);
}
