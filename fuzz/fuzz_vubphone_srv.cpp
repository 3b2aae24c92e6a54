// Any DNS answer through the SRV walk and the priority ordering.
#include <vector>

#include "vub/phone/srv.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::vector<unsigned char> exact(data, data + size);
    srv_clear();
    cares_callback(nullptr, 0, 0, exact.data(), static_cast<int>(exact.size()));
    reorder_record();
    uint32_t a;
    int p;
    get_primary_server(&a, &p);
    get_secondary_server(&a, &p);
    return 0;
}
