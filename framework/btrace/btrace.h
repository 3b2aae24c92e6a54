// Call-stack back-traces for crash reports: a walk over the chain of frame records and a look-up
// of each return address in the function symbols of the running executable.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Loads the function symbols of the running executable. 0, or -1 when the executable cannot be
// found or opened. Load failures are reported on standard error and leave the table empty. In
// the framework's build (btrace_frame) it does nothing and returns 0.
int btrace_init();

// Fills up to max return addresses, beginning with the address in the caller of btrace; returns
// their count.
int btrace(void** addresses, int max);

// The same walk, storing for each address the name of the function that holds it, or "????".
int btrace_symbols(const char** names, int max);

// Walks the frame records from frame upwards, storing return addresses. Stops at a record below
// limit, after max addresses, at a null caller link, at a link below the current record, or at a
// link more than 1 MiB above it. Returns the number stored. Like addr_to_name, it allocates
// nothing and may be called from a signal handler.
int btrace_from(void* frame, void* limit, void** addresses, int max);

// The name of the function whose address range holds address, or null when none is known (always
// null in the framework's build).
const char* addr_to_name(const void* address);

// Loader steps of btrace_init, also for loading symbols from another image.

// The path of the running executable (the link /proc/<pid>/exe); empty after perror("readlink").
std::string btrace_exe_path();

// Loads the function symbols of the open executable file fd into the table (replacing it);
// 0, or -1 after a message on standard error. Symbols of a position-independent executable are
// moved by the running program's load bias.
int btrace_load_symbols(int fd);

// Checks an ELF file header: 0, or -1 after its message on standard error.
int btrace_check_elf(std::span<const unsigned char> image);

// Loads the function symbols of an ELF image in memory, each moved by load_bias; as
// btrace_load_symbols.
int btrace_load_image(std::span<const unsigned char> image, std::uintptr_t load_bias);

// Empties the table: every name is unknown again.
void btrace_unload();
