// The store's operations with their full outcome, for the operator's command and for tests.
// Programs use the plain interface of platform/syscfg/syscfg.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/syscfg/kvtext.h"

namespace syscfg {

enum class Status {
    ok,
    missing,  // get: the key has no value
    invalid,  // the key cannot be stored (message on standard error)
    error,    // the store cannot be opened, read or written (message names the file)
};

// The database file and the factory-defaults file in use (SYSCFG_DB, SYSCFG_DEFAULTS).
std::string db_path();
std::string defaults_path();

Status get(std::string_view key, std::string& value);
Status set(std::string_view key, std::string_view value);
Status unset(std::string_view key);
Status reset();
// Every stored key with its value, in key order.
Status list(std::vector<std::pair<std::string, std::string>>& out);
// Stores all entries in one transaction, in order (a later entry for a key wins).
Status set_many(const std::vector<KvEntry>& entries);

// System values ("@version", "@<interface>_ip"); nothing for other keys.
std::optional<std::string> system_value(std::string_view key);
// The build's version text.
std::string_view version_text();

}  // namespace syscfg
