// The command line of the agent (parse_cmd) and the SIP timer settings read from the store at
// start (set_osip_default_value).
#pragma once

// The start-up record. Texts point into the argument vector; null = not given.
struct cmd_cfg {
    const char* server = nullptr;  // -s
    const char* domain = nullptr;
    const char* proxy = nullptr;
    const char* stun = nullptr;   // -x
    const char* user[4] = {};     // dial digits, -u / --u1..--u4
    const char* display[4] = {};  // -n / --n1..--n4
    const char* login[4] = {};    // -l / --l1..--l4
    const char* passwd[4] = {};   // -p / --p1..--p4
    const char* gw_prefix[4] = {};
    const char* ui = nullptr;  // UI path pattern
    const char* qd = nullptr;  // qd address pattern
    const char* portfwd = nullptr;
    const char* lport = nullptr;
    const char* fw_number = nullptr;  // -f
    const char* fw_type = nullptr;    // -t
    const char* expiry = nullptr;     // -e
    const char* sub_expiry = nullptr;
    const char* obdproxy = nullptr;
    const char* mwi = nullptr;
    const char* agent = nullptr;
    const char* relay_server = nullptr;
    const char* trunk_gw = nullptr;
    int relay_port = 0;
    const char* relay_user = nullptr;
    const char* relay_passwd = nullptr;
    int relay_encrypt = 0;
    int relay_udp_ext1 = 0;
    int relay_bind_ext1 = 0;
};

// Fills the record and the option settings; 0, or -1 when the option parser reports ':'.
int parse_cmd(int argc, char** argv, cmd_cfg* cfg);

// Number of entries of the long option table.
int cmd_long_option_count();

// How set_osip_default_value hands the SIP stack its timer settings (ms; -1 keeps the stack's
// value) and the '#' setting; the program installs the stack's own functions.
extern void (*osip_timer_setter)(int t1, int t2, int non_invite, int invite);
extern void (*osip_pound_setter)(int on);

void set_osip_default_value();
