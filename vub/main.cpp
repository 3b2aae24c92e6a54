#include "vub/core/app.h"
#include "vub/core/cmdline.h"
#include "vub/line/line_tables.h"
#include "vub/phone/sipphone.h"
#include "vub/sipstack/osip.h"
#include "vub/sipstack/uri.h"

int main(int argc, char** argv) {
    // The agent core hands the SIP timer and '#' settings to the stack through these.
    osip_timer_setter = &set_osip_timer_value;
    osip_pound_setter = &set_osip_pound_as_alphanum;
    // The line tables before the command line: its mode option picks one of them.
    line_tables_install();
    static SipPhone phone;
    ast_app.phone = &phone;
    vub_main(argc, argv);
}
