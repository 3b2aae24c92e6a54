// Requests inside a dialog: the Request-URI and the Route set taken from the dialog, and the
// numbering of their CSeq (the dialog's local CSeq is -1 until this side has numbered a request
// in it).
#pragma once

#include <osipparser2/osip_parser.h>

#include "vub/phone/registration.h"
#include "vub/sipstack/dialog.h"

// The remote target's URI (else the URI of the dialog's remote address). With ignore_contact
// and an account given: "sip:<that URI's user>@<account's proxy>" instead. 0, or -1 when the URI
// cannot be made.
int request_fill_request_uri_from_dialog(const RegAccount* account, osip_message_t* msg,
                                         const osip_dialog_t* dialog);
// The dialog's route set as Route headers: for a dialog this side placed (CALLER) each entry goes
// first, so they come out reversed; otherwise in the stored order. 0 or -1.
int request_fill_route_from_dialog(osip_message_t* msg, const osip_dialog_t* dialog);

// CSeq numbers of in-dialog requests. Every request this side sends in a dialog takes the next
// number of the dialog's one local counter (re-INVITE, INFO, BYE, REFER and NOTIFY alike); a
// dialog without a number of this side's yet starts after the number's counter (after 0 without
// a number). The number's counter is kept at or above what the dialog used.
int dialog_cseq_reinvite(osip_dialog_t& dialog, RegContact* contact);
int dialog_cseq_bye(osip_dialog_t& dialog, RegContact* contact);
int dialog_cseq_notify(osip_dialog_t& dialog, RegContact* contact);
