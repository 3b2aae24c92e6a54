// Call media driver for the wire tests: runs the media operations of calls on a line whose
// media client talks to a running qd, and checks what reached qd and what qd answered. The
// client is wrapped so that every request the operations make is recorded (and, when asked, a
// channel open is refused as qd refuses one) before it goes to the real client.
// Prints "PASS <case>" or "FAIL <case>: <why>" per case and "DONE"; exit status 1 on a failure.
// Usage: vubphone_callmedia QD_ADDRESS RESOLV_CONF HOSTS_FILE
#include <arpa/inet.h>
#include <osipparser2/sdp_message.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vub/core/debug.h"
#include "vub/core/media.h"
#include "vub/core/qdcli.h"
#include "vub/core/resolver.h"
#include "vub/phone/callmedia.h"
#include "vub/phone/callobj.h"

namespace {

using qdproto::channel_info;

// The real client behind a record of the requests.
class recorder : public qdcli {
  public:
    explicit recorder(qdcli* real) : real_(real) {}
    void release() override {
        real_->release();
        delete this;
    }
    const qdproto::media_gateway_info* getinfo() override { return real_->getinfo(); }
    int create_session(void* a) override {
        ops.push_back("create_session");
        return real_->create_session(a);
    }
    int close_session(int s) override {
        ops.push_back("close_session");
        return real_->close_session(s);
    }
    int open_channel(int s, const channel_info& ci, void* r) override {
        ops.push_back("open_channel");
        opened.push_back(ci);
        if (refuse_opens > 0) {
            --refuse_opens;
            return -1;
        }
        return real_->open_channel(s, ci, r);
    }
    int close_channel(int s, uint32_t id) override {
        ops.push_back("close_channel");
        return real_->close_channel(s, id);
    }
    const channel_info* get_channel_info(int s, uint32_t id) override {
        return real_->get_channel_info(s, id);
    }
    int set_channel_info(int s, uint32_t id, const channel_info& ci) override {
        ops.push_back("set_channel_info");
        infos.push_back(ci);
        return real_->set_channel_info(s, id, ci);
    }
    int set_channel_enable(int s, uint32_t id, int mode) override {
        ops.push_back("enable " + std::to_string(mode));
        return real_->set_channel_enable(s, id, mode);
    }
    int set_session_attr(int s, const char* n, const char* v) override {
        ops.push_back("attr");
        return real_->set_session_attr(s, n, v);
    }
    void clear() {
        ops.clear();
        opened.clear();
        infos.clear();
    }

    std::vector<std::string> ops;
    std::vector<channel_info> opened, infos;
    int refuse_opens = 0;

  private:
    qdcli* real_;
};

int g_failures = 0;

void report(const char* name, const std::string& why) {
    if (why.empty()) {
        std::printf("PASS %s\n", name);
    } else {
        std::printf("FAIL %s: %s\n", name, why.c_str());
        ++g_failures;
    }
    std::fflush(stdout);
}

std::string addr_text(const std::optional<sockaddr_in>& a) {
    if (!a) return "none";
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a->sin_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(a->sin_port));
}

sdp_message_t* parse_sdp(const std::string& text) {
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// An SDP of one audio line; session_c / media_c empty: no such c= line.
std::string audio_sdp(const std::string& session_c, const std::string& media_c, int port,
                      const std::string& payloads, const std::string& attrs) {
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    if (!session_c.empty()) s += "c=IN IP4 " + session_c + "\r\n";
    s += "t=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + payloads + "\r\n";
    if (!media_c.empty()) s += "c=IN IP4 " + media_c + "\r\n";
    return s + attrs;
}

// "" when the record is as expected, else what differs.
std::string check_fmt(const channel_info& ci, const std::string& name, int pt, int fpp) {
    if (!ci.format) return "no format";
    const auto& f = *ci.format;
    if (f.name != name || f.payload_type != pt || f.frames_per_packet != fpp ||
        f.clock_rate != 8000)
        return "format " + f.name + " pt " + std::to_string(f.payload_type) + " frames " +
               std::to_string(f.frames_per_packet) + " clock " + std::to_string(f.clock_rate);
    return "";
}

std::string ops_text(const recorder& r) {
    std::string s;
    for (const auto& o : r.ops) s += (s.empty() ? "" : ", ") + o;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    debug = 1;  // the agent's lines go to standard error, shown when a case fails
    qdcli* real = create_qdcli(argv[1]);
    if (real == nullptr) {
        std::printf("FAIL connect: no client on %s\n", argv[1]);
        return 1;
    }
    auto* rec = new recorder(real);
    line l;
    l.client = rec;
    l.gw_info = rec->getinfo();
    // The codec map rows qd's audio formats take, as the line's media set-up does.
    qd_map_reset();
    std::string ulaw;
    if (l.gw_info != nullptr)
        for (const auto& d : l.gw_info->devices)
            for (const auto& f : d.formats)
                if (qd_item* q = find_qd_item_by_qd(f.name.c_str()); q != nullptr && !q->in_use) {
                    q->holder = f.name;
                    q->in_use = 1;
                    if (q->payload_type == 0) ulaw = f.name;
                }
    if (ulaw.empty()) {
        std::printf("FAIL setup: qd offers no u-law format\n");
        return 1;
    }

    resolver res_object;
    resolver_init(&res_object, nullptr);
    resolver* res = &res_object;
    if (resolver_start(res, argv[2], argv[3]) != 0) {
        std::printf("FAIL setup: resolver\n");
        return 1;
    }
    CallMediaEnv env;
    env.server_addr = qdproto::make_sin(0x7f000001, 5060);
    env.res = res;

    PhoneCall a, b;
    call_init(a, &l);
    call_init(b, &l);

    // Outgoing call: its session and channel, and the peer's answer with a dynamic payload
    // number for u-law, its own packet time and a media-level address.
    {
        std::string why;
        if (phone_open_media(env, a) != 0 || a.media_session < 0)
            why = "open refused: " + ops_text(*rec);
        const channel_info* ch = why.empty() ? call_get_channel_info(a) : nullptr;
        if (why.empty() && (ch == nullptr || !ch->local_rtp || ch->local_rtp->sin_port == 0))
            why = "qd gave no local RTP address";
        if (why.empty() &&
            (rec->opened.size() != 1 || addr_text(rec->opened[0].remote_rtcp) != "127.0.0.1:5060" ||
             rec->opened[0].direction != 3 || rec->opened[0].format))
            why = "open record: remote rtcp " + addr_text(rec->opened[0].remote_rtcp);
        AnswerMedia am;
        if (why.empty() && (call_answer_media(a, am) != 0 || am.port == 0)) why = "answer media";
        if (why.empty()) {
            a.local_sdp = parse_sdp(audio_sdp(am.addr, "", am.port, "0", ""));
            a.remote_sdp = parse_sdp(audio_sdp(
                "127.0.0.9", "127.0.0.2", 4000, "96 101",
                "a=rtpmap:96 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n"));
            rec->clear();
            if (phone_set_channel_info(env, a) != 0) why = "set channel info refused";
        }
        if (why.empty() && rec->infos.size() != 2) why = "requests: " + ops_text(*rec);
        if (why.empty()) why = check_fmt(rec->infos[0], ulaw, 96, 30);
        if (why.empty() &&
            (addr_text(rec->infos[0].remote_rtp) != "127.0.0.2:4000" ||
             addr_text(rec->infos[0].remote_rtcp) != "127.0.0.2:4001" ||
             addr_text(rec->infos[0].local_rtp) != am.addr + ":" + std::to_string(am.port)))
            why = "addresses " + addr_text(rec->infos[0].remote_rtp) + " " +
                  addr_text(rec->infos[0].remote_rtcp) + " " + addr_text(rec->infos[0].local_rtp);
        if (why.empty() && (!rec->infos[1].format || rec->infos[1].format->name != "rfc2833" ||
                            rec->infos[1].format->payload_type != 101))
            why = "no telephone-event record";
        ch = call_get_channel_info(a);
        if (why.empty() && (ch == nullptr || addr_text(ch->remote_rtp) != "127.0.0.2:4000"))
            why = "qd did not take the remote address";
        report("answer_dynamic_payload", why);
    }

    // Incoming call beside it: its own session, the codec of its answer with its own packet
    // time (the first call keeps 30), started.
    {
        std::string why;
        rec->clear();
        if (call_open_media(env, b) != 0 || b.media_session < 0 ||
            b.media_session == a.media_session)
            why = "open refused";
        AnswerMedia am;
        if (why.empty() && call_answer_media(b, am) != 0) why = "answer media";
        if (why.empty()) {
            b.remote_sdp = parse_sdp(audio_sdp("127.0.0.5", "", 5000, "0", "a=ptime:20\r\n"));
            b.local_sdp = parse_sdp(audio_sdp(am.addr, "", am.port, "0", "a=ptime:20\r\n"));
            if (phone_init_media(env, b, 1, 0) != 0) why = "init media refused";
        }
        if (why.empty() &&
            (rec->infos.size() != 1 || ops_text(*rec).find("enable 1") == std::string::npos))
            why = "requests: " + ops_text(*rec);
        if (why.empty()) why = check_fmt(rec->infos[0], ulaw, 0, 20);
        if (why.empty() &&
            (rec->infos[0].local_rtp || addr_text(rec->infos[0].remote_rtp) != "127.0.0.5:5000"))
            why = "addresses";
        // The peer gives no telephone-event: that record alone fails.
        if (why.empty() && phone_set_rfc2833_channel_info(env, b) != -1) why = "rfc2833 taken";
        report("answer_own_ptime", why);
    }

    // Conference: the stop goes first, then the conference request (which this qd refuses).
    {
        std::string why;
        rec->clear();
        const int r = phone_enable_media_conf(b);
        if (ops_text(*rec) != "enable 0, enable 2") why = "requests: " + ops_text(*rec);
        if (why.empty() && r != -1) why = "refused conference reported as done";
        if (why.empty() && phone_disable_media(b) != 0) why = "stop refused";
        report("conference_order", why);
    }

    // A host name in c=: a known one (hosts file) is used, an unknown one never waits and leaves
    // the remote address unset while its look-up is queued.
    {
        std::string why;
        sdp_message_free(b.remote_sdp);
        b.remote_sdp = parse_sdp(audio_sdp("peer.example", "", 6000, "0", ""));
        rec->clear();
        if (phone_init_media(env, b, 1, 1) != 0 || rec->infos.size() != 1 ||
            addr_text(rec->infos[0].remote_rtp) != "127.0.0.3:6000")
            why = "known name: " + (rec->infos.empty() ? "" : addr_text(rec->infos[0].remote_rtp));
        sdp_message_free(b.remote_sdp);
        b.remote_sdp = parse_sdp(audio_sdp("nobody.invalid", "", 6000, "0", ""));
        rec->clear();
        const auto t0 = std::chrono::steady_clock::now();
        const int r = phone_init_media(env, b, 1, 1);
        const auto spent = std::chrono::steady_clock::now() - t0;
        if (why.empty() && spent > std::chrono::seconds(1)) why = "waited for the name";
        if (why.empty() && (r != 0 || rec->infos.size() != 1 || rec->infos[0].remote_rtp))
            why = "unknown name gave an address";
        if (why.empty() && res->waiting.count != 1) why = "no look-up queued";
        report("host_name_never_blocks", why);
    }

    // Closing gives the slot back: 40 calls in a row on the 16 slots.
    {
        std::string why;
        if (phone_close_media(a) != 0 || a.media_session != -1) why = "close";
        call_close_media(b);
        for (int i = 0; why.empty() && i < 40; ++i) {
            PhoneCall c;
            call_init(c, &l);
            if (phone_open_media(env, c) != 0) why = "open " + std::to_string(i) + " refused";
            phone_close_media(c);
            if (why.empty() && c.media_session != -1) why = "session kept";
        }
        report("open_close_40", why);
    }

    // A refused channel open gives its session back: 40 refused opens, then a call still opens.
    {
        std::string why;
        rec->refuse_opens = 40;
        for (int i = 0; why.empty() && i < 40; ++i) {
            PhoneCall c;
            call_init(c, &l);
            rec->clear();
            const int r = i % 2 == 0 ? phone_open_media(env, c) : call_open_media(env, c);
            if (r != -1 || c.media_session != -1) why = "refused open reported as done";
            if (why.empty() && ops_text(*rec).find("close_session") == std::string::npos)
                why = "session kept: " + ops_text(*rec);
        }
        PhoneCall c;
        call_init(c, &l);
        if (why.empty() && phone_open_media(env, c) != 0) why = "no slot left";
        phone_close_media(c);
        report("refused_open_closes_session", why);
    }

    call_release(a);
    call_release(b);
    resolver_destroy(res);
    rec->release();
    std::printf("DONE\n");
    return g_failures == 0 ? 0 : 1;
}
