// The first byte picks a reader; the rest is what a peer sent. A SIP line without links walks its
// states on vub's words (what it would send is dropped); its store is a scratch database.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jorvat/group.h"
#include "jorvat/qdclient.h"
#include "jorvat/sfcli.h"
#include "jorvat/socklink.h"
#include "platform/syscfg/syscfg.h"

namespace {
sfcli* g_line = nullptr;
std::string g_dir;

void remove_scratch() {
    syscfg_close();
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/fuzz-jorvat-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_dir = dir;
    atexit(remove_scratch);
    setenv("SYSCFG_DB", (std::string(dir) + "/store.db").c_str(), 1);
    setenv("SYSCFG_DEFAULTS", (std::string(dir) + "/none").c_str(), 1);
    groups_init();
    g_line = new sfcli;
    sfcli_register_group(g_line);
    sfcli_start(g_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (rest.size() > LINK_RECV_MAX) rest = rest.substr(0, LINK_RECV_MAX);
    roip_wm = data[0] & 0x10 ? 1 : 0;
    info_mode = (data[0] >> 5) & 3;
    switch (data[0] % 3) {
        case 0:
            split_lines(rest, [](std::string_view line) { process_vub_info(g_line, line); });
            break;
        case 1:
            split_lines(rest, [](std::string_view line) { process_qd_info(g_line, line); });
            break;
        case 2:
            process_vub_info(g_line, rest);  // a "MSG" datagram, whole
            break;
    }
    return 0;
}
