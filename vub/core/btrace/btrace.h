// Call-stack back-traces for crash reports: a walk over the chain of frame records and a look-up
// of each return address in the function symbols of the running executable.
#pragma once

// Loads the function symbols of the running executable. 0, or -1 when the executable cannot be
// found or opened. Load failures are reported on standard error and leave the table empty.
int btrace_init();

// Fills up to max return addresses, beginning with the address in the caller of btrace; returns
// their count.
int btrace(void** addresses, int max);

// The same walk, storing for each address the name of the function that holds it, or "????".
int btrace_symbols(const char** names, int max);

// Walks the frame records from frame upwards, storing return addresses. Stops at a record below
// limit, after max addresses, at a null caller link, at a link below the current record, or at a
// link more than 1 MiB above it. Returns the number stored.
int btrace_from(void* frame, void* limit, void** addresses, int max);

// The name of the function whose address range holds address, or null when none is known.
const char* addr_to_name(const void* address);
