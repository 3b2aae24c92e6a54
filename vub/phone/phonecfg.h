// Phone configuration from named keys (the store or the environment, through getcfg): the
// phone-wide SIP keys, the groups, the lines and up to 30 accounts with up to 4 numbers each.
// Bad numbers get a message naming their key and the key's default.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vub/phone/registration.h"

using cfg_getter = std::function<std::optional<std::string>(const std::string& key)>;

constexpr int kMaxAccounts = 30;
constexpr int kMaxNumbers = 4;

struct CfgLine {
    int index = 0;  // from 0; the line number is index + 1
    int group = 0;
    int t38 = 0;
    std::string qd_addr, ui_path, ui_cli_path;
};

struct CfgAccount {
    int group = 0;
    std::unique_ptr<RegAccount> account;
    std::string proxy, forward_number;
    int forward_type = 0;
    int call_waiting = 1;
    int early_media = 0;
};

struct PhoneConfig {
    std::string server, proxy, domain, stun_server, public_addr;
    std::optional<std::string> user_agent;  // VENID, read only with the "agent" option
    // p2p: 1 when peer-to-peer is on (the command line's or SIP_P2P_ENABLE), 2 when the
    // peer-to-peer account stood in for the missing ones.
    int is_stun = 0, portfwd = 0, sip_port = 5060, mwi = 0, p2p = 0;
    // -1: the key was absent and the setting stays as it is.
    int outband_dtmf_type = -1, dtmf_pt = -1, pound_key_as_digit = -1, virtual_rb_tone = 0;
    int group_num = 0;
    std::vector<CfgLine> lines;
    std::vector<CfgAccount> accounts;
    std::vector<std::string> messages;  // what was refused or passed over, naming the key
};

// Settings the reading needs from the command line.
struct CfgDefaults {
    int t38 = 0;
    int is_waiting = 1;
    int user_agent = 0;  // the command line gave a non-empty "agent": VENID is read
    int p2p = 0;         // peer-to-peer from the command line
    // This host's address (the store's "@eth0_ip"): the number and server of the
    // peer-to-peer account.
    std::string own_ip = "127.0.0.1";
};

// 0, or -1 when SIP_GROUP_NUM is missing or not a number. With peer-to-peer on and no valid
// account, one account "P2P" with the number own_ip serves group 0.
int phone_config_from_store(const cfg_getter& get, const CfgDefaults& defaults, PhoneConfig* out);
