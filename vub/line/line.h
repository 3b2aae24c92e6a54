// The line record's life (init, create, destroy), the posting of events to lines, the searches
// the phone layer uses to choose a line, and the line timers that turn expiries into events.
#pragma once

#include "vub/core/app.h"
#include "vub/core/line_if.h"
#include "vub/core/object.h"

// Fills a line in place: header "line" (parent = the group, magic 0xABCD, destroy line_destroy),
// start state LS_START_IN_PROGRESS with the new UI in mode 2, else LS_IDLE_ERROR, an empty call
// list and an SDP context. 0, or -1 when the SDP context cannot be made ("rfc3264 init error!").
int line_init(line* l, obj_header* group);
// A new line (magic 0xDCBA); an allocation failure ends the process with status -1.
line* line_create(obj_header* group);
// Frees the SDP context and destroys the calls of the call list (and frees the record itself
// when line_create made it). -1 for null, else 0.
int line_destroy(obj_header* object);

// The application object the line belongs to (the ancestor of type "app"; the agent's own one
// when the line hangs under none).
app* line_app(const line* l);

// Posts an event to the line's state machine with the active table; the engine's result.
int line_post(line* l, int event);
// klist_do callback: posts *(int*)arg to the line; always 0, so a walk reaches every line.
int line_change_state(void* line_data, void* event, klist_item* item);

// Searches in the list-compare form (0 = match) or walk form (records a choice, returns 0).
int line_search_idle(void* data, const void* key, klist_item* item);
int line_search_default_and_idle(void* data, const void* line_number, klist_item* item);
int match_idle_line_by_id(void* data, const void* line_number, klist_item* item);
int line_search_idle2(void* data, void* chosen, klist_item* item);
int line_search_error_idle(void* data, const void* key, klist_item* item);
int line_search_min_pending(void* data, void* chosen, klist_item* item);
int line_search_dialog_uac(void* data, const void* response, klist_item* item);
int line_search_trans_cmp(void* data, const void* transaction, klist_item* item);
// On calls: the call has a dialog and the Replaces text names it: its Call-ID whole, to-tag this
// side's tag and from-tag the far end's (replaces_match, vub/phone/calltransfer.h).
int line_search_replaces(void* call, const void* replaces, klist_item* item);

// Line timers (argument: the line); each posts one event and returns 0 (one-shot).
int line_hook_on_timer(void* l);
int line_hook_off_timer(void* l);
int line_hook_flash_timer(void* l);
int line_ct_waiting_timeout(void* l);
int line_call_end_timeout_timer(void* l);
int line_incoming_call_noresponse_timeout(void* l);
int line_incoming_call_noanswer_forward(void* l);
int lne_indication_tone_timer(void* l);
int lne_caller_drop_call_timer(void* l);
