// Dialogs: the peer-to-peer relation that an INVITE creates.
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/sipstack/osip.h"

enum { CALLER = 0, CALLEE = 1 };

struct osip_dialog_t {
    char* call_id = nullptr;
    char* local_tag = nullptr;
    char* remote_tag = nullptr;
    osip_list_t route_set{};
    int local_cseq = 0;
    int remote_cseq = -1;
    osip_to_t* remote_uri = nullptr;
    osip_from_t* local_uri = nullptr;
    osip_contact_t* remote_contact_uri = nullptr;
    int secure = -1;
    int type = CALLER;
    int state = DIALOG_EARLY;
};

int osip_dialog_init_as_uac(osip_dialog_t** out, osip_message_t* response);
int osip_dialog_init_as_uac_with_remote_request(osip_dialog_t** out, osip_message_t* request,
                                                int local_cseq);
int osip_dialog_init_as_uas(osip_dialog_t** out, osip_message_t* invite, osip_message_t* response);
void osip_dialog_free(osip_dialog_t* dlg);
int osip_dialog_match_as_uac(osip_dialog_t* dlg, osip_message_t* msg);
int osip_dialog_match_as_uas(osip_dialog_t* dlg, osip_message_t* msg);
int osip_dialog_update_route_set_as_uac(osip_dialog_t* dlg, osip_message_t* response);
int osip_dialog_update_route_set_as_uas(osip_dialog_t* dlg, osip_message_t* request);
int osip_dialog_update_osip_cseq_as_uas(osip_dialog_t* dlg, osip_message_t* request);
int osip_dialog_update_tag_as_uac(osip_dialog_t* dlg, osip_message_t* response);
void osip_dialog_set_state(osip_dialog_t* dlg, int state);
