// The store's files on disk, apart from what SQLite does with them: the database folder and a
// new file's permissions, the spare room kept next to the database, a read-only database's name
// for SQLite, and moving a damaged database aside.
#pragma once

#include <string>

namespace syscfg {

// Creates the folders above the database file (0755: the file itself is private). False with a
// message that names the folder and the database when one cannot be made.
bool make_parent_dirs(const std::string& path, std::string& err);

// Creates a missing database file readable by its owner only: it holds passwords and keys. The
// write-ahead log and its index take the database file's permissions. A file that exists is left
// as it is; one that cannot be made on a read-only folder is left for SQLite to report.
bool create_private_file(const std::string& path, std::string& err);

// Room kept free for the store on its file system: a file "<database>.reserve" of this size,
// given up when a read, an unset or a reset finds the disk full (the log and its index need a
// little room even to remove values), and made again by a later process. Its bytes do not
// compress, so that a compressing file system keeps the room too.
constexpr long kReserveBytes = 256 * 1024;
void ensure_reserve(const std::string& path);
// True when there was a spare file to give up.
bool release_reserve(const std::string& path);

// Whether the database has a write-ahead log with something in it.
bool log_in_use(const std::string& path);

// "file:" URI under which SQLite opens a database read-only and as a file nobody changes.
std::string immutable_uri(const std::string& path);

// Moves a damaged database and its log aside ("<database>.damaged-<UTC time>", "...-wal"), so
// that a new one can be made in its place. The new name, or an empty text with err set.
std::string move_damaged_aside(const std::string& path, std::string& err);

}  // namespace syscfg
