// The qd control protocol: wire records, messages and framing.
#pragma once

#include "qd/proto/frame.h"     // IWYU pragma: export
#include "qd/proto/messages.h"  // IWYU pragma: export
#include "qd/proto/records.h"   // IWYU pragma: export
