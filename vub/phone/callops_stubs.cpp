// Call operations whose work is still to come; each file that builds one takes its entry out
// of here.
#include "vub/phone/callops.h"
