// The function symbol table shared by the loader and the look-up (inside the module only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace btrace_detail {

struct Symbol {
    std::uintptr_t start;
    std::uintptr_t end;  // start + size
    std::size_t name;    // offset of the NUL-terminated name in Table::names
};

struct Table {
    std::vector<Symbol> symbols;  // in the executable's symbol order
    std::string names;
};

// Built by the loader, read-only afterwards.
extern Table g_table;

}  // namespace btrace_detail
