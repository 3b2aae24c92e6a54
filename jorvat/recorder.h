// Recorders: one media control unit of type REC in qd per talk group whose recording address is
// set; it receives the group's audio whenever a member of the group talks.
#pragma once
#include "jorvat/channel.h"

struct recorder : channel_obj {};

// Creates the recorder of group k when GROUP<k+1>_REC_ADDR is set and not empty; null otherwise.
recorder* recorder_create(int k, int identifier);
// Joins group k as a recorder member.
int recorder_register_group(recorder* r, int k);
// Sends "addr=" with the group's recording address (the command cut to 127 characters).
void set_recorder_info(recorder* r, int k);
