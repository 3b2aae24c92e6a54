// KEY=VALUE texts: the factory-defaults file and the files the operator imports.
//
// One entry a line, split at the first '='; blanks (spaces, tabs) around the key and around the
// value are dropped. Lines end with a line feed, a carriage return and line feed, or a carriage
// return alone; a byte order mark at the start of the text is dropped. Blank lines and lines whose
// first non-blank character is '#' are ignored. A later line for the same key replaces an earlier
// one when the entries are applied in order.
//
// The store keeps only what such a line can carry (key_problem, value_problem), so that every
// listing of it reads back as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace syscfg {

struct KvEntry {
    std::string key;
    std::string value;
    int line = 0;  // 1-based line number in the text
};

struct KvProblem {
    int line = 0;
    std::string message;  // names the key where there is one
};

struct KvText {
    std::vector<KvEntry> entries;
    std::vector<KvProblem> problems;  // lines that were left out, with the reason
};

// Parses a whole text; never fails: lines that are not entries are listed as problems.
KvText parse_kv(std::string_view text);

// Why a key cannot be stored ("empty key", "key contains '='" ...), or an empty view when it can.
// Keys beginning with '@' are system values and are refused as well.
std::string_view key_problem(std::string_view key);

// Why a value cannot be stored (a line break in it, blanks at its ends), or an empty view.
std::string_view value_problem(std::string_view value);

}  // namespace syscfg
