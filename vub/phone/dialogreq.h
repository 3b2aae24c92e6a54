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

// CSeq numbers of in-dialog requests; each stores what it gives back where it came from.
// re-INVITE and INFO: the dialog's next number (the number's counter set to it), else the
// counter's next.
int dialog_cseq_reinvite(osip_dialog_t& dialog, RegContact* contact);
// BYE and REFER: the dialog's next number (the number's counter moves on by one on its own),
// else the counter's next, else (no number) the dialog's remote CSeq plus one.
int dialog_cseq_bye(osip_dialog_t& dialog, RegContact* contact);
// NOTIFY: the dialog's next number (the counter set to it), else as BYE.
int dialog_cseq_notify(osip_dialog_t& dialog, RegContact* contact);
