// The appliance's configuration store: key/value texts shared by every program on the board and
// by the operator's `syscfg` command.
//
// The store lives in one SQLite database. Its path is the environment variable SYSCFG_DB
// (default /var/lib/syscfg/syscfg.db); the factory-defaults file (KEY=VALUE lines) named by
// SYSCFG_DEFAULTS (default /etc/syscfg.defaults) fills it on first use and on reset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of a key, or nothing when the key has no value. Keys that begin with '@' are system
// values: "@version", "@<interface>_ip" (the interface's IPv4 address, dotted).
std::optional<std::string> getsyscfg(std::string_view key);

// Stores a value; durable once this returns 0. Returns -1 (after a message on standard error that
// names the database file) when the store cannot be written.
int setsyscfg(std::string_view key, std::string_view value);

// Removes a key. 0 on success (also when the key had no value), -1 on failure.
int unsetsyscfg(std::string_view key);

// Returns the store to its factory contents. A damaged database file is set aside as
// "<file>.damaged-<UTC time>" (a message on standard error says so) and a new one is made. 0 on
// success, -1 on failure (the factory-defaults file cannot be read, or the file cannot be moved).
int syscfg_reset();

// Closes this process's connection to the store (the next call opens it again). Programs need not
// call it: an exit handler closes the connection. An exit path that closes descriptors it did not
// open must call it first.
void syscfg_close();
