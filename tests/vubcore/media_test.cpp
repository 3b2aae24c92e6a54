#include "vub/core/media.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vub/core/line_if.h"
#include "vub/core/settings.h"

namespace {
std::vector<std::string> names(const codec_list& l) {
    std::vector<std::string> out;
    for (const auto* r : l.rows) out.emplace_back(r->name);
    return out;
}

TEST(VubcoreCodecList, PreferenceTexts) {
    struct {
        const char* pref;  // null: key not set
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"}},
        {"g729, alaw:ulaw  gsm", {"g729", "alaw", "ulaw", "gsm"}},
        {"g729,g729,nosuch,alaw", {"g729", "alaw"}},
        {"", {}},
        {";ulaw", {}},
        {"ulaw;alaw", {"ulaw"}},
        {"G729,alaw", {"alaw"}},
    };
    gi_syscfg_type = 1;
    for (const auto& c : cases) {
        if (c.pref)
            setenv("P3_AUDIO_CODEC_PREFERENCE", c.pref, 1);
        else
            unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        int arg = 0;
        codec_list l = build_qd_info(3, &arg);
        EXPECT_EQ(names(l), c.want) << (c.pref ? c.pref : "(unset)");
        EXPECT_EQ(l.type, "audio");
        EXPECT_EQ(l.arg, &arg);
    }
    gi_syscfg_type = 0;
    setenv("P3_AUDIO_CODEC_PREFERENCE", "gsm", 1);
    EXPECT_EQ(build_qd_info(3, nullptr).rows.size(), 7u);  // command line source: key never set
    unsetenv("P3_AUDIO_CODEC_PREFERENCE");
}

TEST(VubcoreCodecList, OverlongNameMatchesNothing) {
    std::string pref = std::string(100, 'u') + ",alaw";
    size_t cursor = 0;
    EXPECT_NE(codec_pref_next_token(pref.c_str(), &cursor), "ulaw");
    EXPECT_EQ(codec_pref_next_token(pref.c_str(), &cursor), "alaw");
    EXPECT_EQ(codec_pref_next_token(pref.c_str(), &cursor), "");
}

TEST(VubcoreQdMap, Lookups) {
    EXPECT_STREQ(find_qd_item_by_sdp("pcmu/8000")->qd_name, "ulaw");
    EXPECT_STREQ(find_qd_item_by_sdp("PCMU/8000/1")->qd_name, "ulaw");
    EXPECT_EQ(find_qd_item_by_sdp("PCMU"), nullptr);
    EXPECT_STREQ(find_qd_item_by_qd("g7231")->sdp_name, "G723/8000");
    EXPECT_STREQ(find_qd_item_by_qd("g729ab")->sdp_name, "G729/8000");
    EXPECT_EQ(find_qd_item_by_qd("G729"), nullptr);
    EXPECT_STREQ(find_qd_item_by_pt(8)->sdp_name, "PCMA/8000");
    EXPECT_EQ(find_qd_item_by_pt(101), nullptr);
    qd_map[1].in_use = 1;
    qd_map[1].holder = "gsm";
    qd_map_reset();
    EXPECT_EQ(qd_map[1].in_use, 0);
    EXPECT_EQ(qd_map[1].holder, "gsm");
}

int g_reconnects;

TEST(VubcoreQdWatch, LossRestartsOnceEvenWithErrorInSamePass) {
    g_reconnects = 0;
    g_line_services.connect_qd_later = [](line*) { ++g_reconnects; };
    klist socks;
    ksock_list_init(&socks);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    line l;
    ksock_register(&socks, sv[0], qd_trans_send, qd_trans_recv, qd_trans_error, &l);
    ::send(sv[1], "noise", 5, 0);
    ksock_run(&socks, 0);  // data is thrown away
    EXPECT_EQ(g_reconnects, 0);
    EXPECT_EQ(socks.count, 1);
    ::close(sv[1]);
    ksock_run(&socks, 100);
    EXPECT_EQ(g_reconnects, 1);
    EXPECT_EQ(socks.count, 0);  // removed after the pass
    klist_destroy(&socks);
    g_line_services.connect_qd_later = nullptr;
}
}  // namespace
