// Texts handed to the message library, which frees them with osip_free.
#pragma once

#include <string_view>

namespace sipstack {

// A zero-terminated copy of v made with osip_malloc; null when memory ran out.
char* dup_view(std::string_view v);

}  // namespace sipstack
