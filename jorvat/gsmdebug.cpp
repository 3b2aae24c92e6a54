#include "jorvat/gsmdebug.h"

#include "jorvat/ipin.h"

bool gsm_debug_switch() {
    return gsm_debug != 0;
}
