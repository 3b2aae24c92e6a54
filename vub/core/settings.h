// Option settings of the agent: numbers gi_* and texts gs_* with their built-in defaults, set by
// the command line or, through getcfg, by the phone configuration.
#pragma once

#include <string>

// Configuration source, UI and lines.
extern int gi_old_ui, gi_syscfg_type, gi_no_ui, gi_cs_phone, gi_omode, gi_default_line,
    gi_user_type, gi_dispatch, gi_dial_on_hold, gi_auto_idle, gi_pending_lbc, gi_max_pending_call,
    gi_lc_music_on_hold;
// Servers, registration and accounts.
extern std::string gs_wan_addr;
extern int gi_user_agent, gi_register_retry_interval, gi_reg_mode, gi_exp_mode, gi_auth_mode,
    gi_pmode, gi_reg_send_star, gi_backup_svr, gi_mul_svr, gi_mul_num, gi_login_logout,
    gi_ignore_reg_409, gi_ignore_contact, gi_non_domain, gi_link_test, gi_update_system_time,
    gi_no_keepalive, gi_p2p, gi_gateway, gi_proxy, gi_roip, gi_cid_fw_mode, gi_srv;
// Calls, media and DTMF.
extern int gi_dtmf_pt, gi_outband_dtmf_type, gi_pound_key_as_digit, gi_ptime, gi_tos, gi_is_waiting,
    gi_virtual_rb_tone, gi_t38, gi_early_media, gi_alias_codec, gi_nat_fw, gi_spam_filter,
    gi_disable_route_field;
// Signalling scrambling.
extern int gi_rc4_crypt, gi_fast_crypt, gi_et263_crypt, gi_et263_crypt_t, gi_et263_crypt_l,
    gi_vos_crypt, gi_avs_crypt, gi_n2c_crypt, gi_ecm_crypt, gi_xor_crypt;
extern std::string gs_rc4_key;
// Settings that no option sets.
extern int gi_invite_non_sdp, gi_set_ptime, gi_is_stun, gi_mdebug_p;
extern std::string gs_dial_digits;
extern std::string gs_spam_pattern;  // spam filter pattern of the SIP transport
// Timer settings read from the store at start (ms; keepalive_exp in s).
extern int unanswer_exp, unanswer_fw_exp, gi_caller_drop_call_exp, keepalive_exp;

// Puts every setting above back to its built-in value.
void settings_reset_defaults();
