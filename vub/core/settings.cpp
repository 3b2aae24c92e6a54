#include "vub/core/settings.h"

#include "vub/core/state.h"

int gi_old_ui, gi_syscfg_type, gi_no_ui, gi_cs_phone, gi_omode, gi_default_line, gi_user_type,
    gi_dispatch, gi_dial_on_hold = 1, gi_auto_idle, gi_pending_lbc, gi_max_pending_call = 2,
                 gi_lc_music_on_hold = 1;
std::string gs_wan_addr;
int gi_user_agent, gi_register_retry_interval = 10, gi_reg_mode, gi_exp_mode, gi_auth_mode = 1,
                   gi_pmode, gi_reg_send_star, gi_backup_svr, gi_mul_svr, gi_mul_num,
                   gi_login_logout, gi_ignore_reg_409, gi_ignore_contact, gi_non_domain,
                   gi_link_test, gi_update_system_time, gi_no_keepalive, gi_p2p, gi_gateway,
                   gi_proxy, gi_roip, gi_cid_fw_mode, gi_srv;
int gi_dtmf_pt = 101, gi_outband_dtmf_type, gi_pound_key_as_digit, gi_ptime = -1, gi_tos,
    gi_is_waiting = 1, gi_virtual_rb_tone, gi_t38, gi_early_media, gi_alias_codec, gi_nat_fw,
    gi_spam_filter, gi_disable_route_field;
int gi_rc4_crypt, gi_fast_crypt, gi_et263_crypt, gi_et263_crypt_t = 1, gi_et263_crypt_l = 40,
                                                 gi_vos_crypt, gi_avs_crypt, gi_n2c_crypt,
                                                 gi_ecm_crypt, gi_xor_crypt;
std::string gs_rc4_key;
int gi_invite_non_sdp = 1, gi_set_ptime = -1, gi_is_stun, gi_mdebug_p;
std::string gs_dial_digits;
std::string gs_spam_pattern;
int unanswer_exp = 180000, unanswer_fw_exp = 30000, gi_caller_drop_call_exp, keepalive_exp = 10;

void settings_reset_defaults() {
    gi_old_ui = gi_syscfg_type = gi_no_ui = gi_cs_phone = gi_omode = gi_default_line = 0;
    gi_user_type = gi_dispatch = gi_auto_idle = gi_pending_lbc = 0;
    gi_dial_on_hold = 1;
    gi_max_pending_call = 2;
    gi_lc_music_on_hold = 1;
    gs_wan_addr.clear();
    gi_user_agent = gi_reg_mode = gi_exp_mode = gi_pmode = gi_reg_send_star = 0;
    gi_register_retry_interval = 10;
    gi_auth_mode = 1;
    gi_backup_svr = gi_mul_svr = gi_mul_num = gi_login_logout = gi_ignore_reg_409 = 0;
    gi_ignore_contact = gi_non_domain = gi_link_test = gi_update_system_time = 0;
    gi_no_keepalive = gi_p2p = gi_gateway = gi_proxy = gi_roip = gi_cid_fw_mode = gi_srv = 0;
    gi_dtmf_pt = 101;
    gi_outband_dtmf_type = gi_pound_key_as_digit = gi_tos = 0;
    gi_ptime = -1;
    gi_is_waiting = 1;
    gi_virtual_rb_tone = gi_t38 = gi_early_media = gi_alias_codec = gi_nat_fw = 0;
    gi_spam_filter = gi_disable_route_field = 0;
    gi_rc4_crypt = gi_fast_crypt = gi_et263_crypt = 0;
    gi_et263_crypt_t = 1;
    gi_et263_crypt_l = 40;
    gi_vos_crypt = gi_avs_crypt = gi_n2c_crypt = gi_ecm_crypt = gi_xor_crypt = 0;
    gs_rc4_key.clear();
    gi_invite_non_sdp = 1;
    gi_set_ptime = -1;
    gi_is_stun = gi_mdebug_p = 0;
    gs_dial_digits.clear();
    gs_spam_pattern.clear();
    unanswer_exp = 180000;
    unanswer_fw_exp = 30000;
    gi_caller_drop_call_exp = 0;
    keepalive_exp = 10;
    line_state_handle = line_state_tables[0];
}
