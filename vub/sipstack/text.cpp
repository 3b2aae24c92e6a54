#include "vub/sipstack/text.h"

#include <osipparser2/osip_port.h>

#include <cstdlib>
#include <cstring>

namespace sipstack {

char* dup_view(std::string_view v) {
    char* p = static_cast<char*>(osip_malloc(v.size() + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    return p;
}

}  // namespace sipstack
