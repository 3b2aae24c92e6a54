// qd's start-up: the option table, the devices and media gateway of each line, the media
// control units, the RTP transport and the loop type.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/app.h"
#include "framework/log.h"
#include "framework/options.h"
#include "qd/gw/gw.h"
#include "qd/input/input.h"
#include "qd/relay/relay.h"
#include "qd/rtp/relaytp.h"
#include "qd/rtp/stuntp.h"
#include "qd/rtp/transport.h"
#include "qd/vp/vpdsp.h"

const app_option qd_options[] = {
    {"channels", 'n', nullptr, OPT_NUMBER, "specify the rtp channels"},
    {"transport", 't', "TRANSPORT", OPT_TEXT, "transport layer: normal, portfwd, relay, stun"},
    {"qddir", 'd', "QDDIR", OPT_TEXT, "the directory where qd create it's (unix)sockets"},
    {"qdaddr", 'l', "QDADDR", OPT_TEXT, "the (tcp/unix) address where qd listen"},
    {"audio", 0, "AUDIO_DEVICE", OPT_TEXT, "specify the audio device"},
    {"codec-preference", 0, "AUDIO_CODEC_PREFERENCE", OPT_TEXT, "specify qd codec preference"},
    {"codec-preference0", 0, "AUDIO_CODEC_PREFERENCE0", OPT_TEXT, "specify qd0 codec preference"},
    {"codec-preference1", 0, "AUDIO_CODEC_PREFERENCE1", OPT_TEXT, "specify qd1 codec preference"},
    {"codec-preference2", 0, "AUDIO_CODEC_PREFERENCE2", OPT_TEXT, "specify qd2 codec preference"},
    {"codec-preference3", 0, "AUDIO_CODEC_PREFERENCE3", OPT_TEXT, "specify qd3 codec preference"},
    {"codec-preference4", 0, "AUDIO_CODEC_PREFERENCE4", OPT_TEXT, "specify qd4 codec preference"},
    {"codec-preference5", 0, "AUDIO_CODEC_PREFERENCE5", OPT_TEXT, "specify qd5 codec preference"},
    {"codec-preference6", 0, "AUDIO_CODEC_PREFERENCE6", OPT_TEXT, "specify qd6 codec preference"},
    {"codec-preference7", 0, "AUDIO_CODEC_PREFERENCE7", OPT_TEXT, "specify qd7 codec preference"},
    {"input", 0, "INPUT_DEVICE", OPT_TEXT, "specify the input device"},
    {"rtp-tos", 0, nullptr, OPT_TEXT, "rtp tos"},
    {"symmetric-rtp", 0, "SYMMETRIC_RTP", OPT_NUMBER, "symmetric rtp"},
    {"relay-server", 0, "QD_RELAY_SERVER", OPT_TEXT_LIST, "the relay server ip"},
    {"relay-port", 0, "QD_RELAY_PORT", OPT_TEXT, "relay port"},
    {"relay-username", 0, "QD_RELAY_USER", OPT_TEXT, "relay username"},
    {"relay-password", 0, "QD_RELAY_PASSWD", OPT_TEXT, "relay password"},
    {"relay-encrypt", 0, nullptr, OPT_FLAG, "relay encrypt"},
    {"relay-udp-ext1", 0, nullptr, OPT_FLAG, "relay udp ext1"},
    {"relay-bind-ext1", 0, nullptr, OPT_FLAG, "relay bind ext1"},
    {"relay-udp-over-tcp", 0, nullptr, OPT_FLAG, "relay udp over tcp"},
    {"portfwd-gwaddr", 0, "QD_PORTFWD_GWADDR", OPT_TEXT, "portfwd gwaddr"},
    {"stun-server", 0, "QD_STUN_SERVER", OPT_TEXT, "stun server"},
    {"rtp-port", 0, "RTP_PORT", OPT_TEXT, "rtp port range"},
    {"record-device", 0, "RECORD_DEV", OPT_TEXT, "record device"},
    {"playback-device", 0, "PLAYBACK_DEV", OPT_TEXT, "playback device"},
    {"silence-threshold", 0, "SILENCE_THRESHOLD", OPT_NUMBER, "silence threshold"},
    {"vpdsp-device", 0, "VPDSP_DEV", OPT_TEXT, "vpdsp device"},
    {"hw-jitter", 0, "USE_HW_JITTER", OPT_FLAG, "using hardware jitter buffer"},
    {"packetize-period", 0, "PACKETIZE_PERIOD", OPT_NUMBER, "packetize period in ms"},
    {"rtp-report-interval", 0, nullptr, OPT_NUMBER, "rtp statistics report interval in seconds"},
    {"rc4-key", 0, nullptr, OPT_TEXT, "rc4 key"},
    {"vad", 0, "VPDSP_VAD", OPT_NUMBER, "vad"},
    {"poll-inval", 0, nullptr, OPT_NUMBER, "main loop poll interval"},
    {"enable-fax", 0, nullptr, OPT_FLAG, "enable t.38 fax support"},
    {"enable-et263-crypt", 0, "QD_ET263_CRYPT", OPT_NUMBER, "enable et263 crypt"},
    {"avs-crypt-port", 0, "QD_AVS_CRYPT", OPT_NUMBER,
     "avs encryption port for avs server rtp encyption"},
    {"et263-crypt-type", 0, "QD_ET263_CRYPT_TYPE", OPT_NUMBER, "et263 crypt type"},
    {"et263-crypt-depth", 0, "QD_ET263_CRYPT_DEP", OPT_NUMBER, "et263 crypt depth"},
    {"t38_wait_count", 0, "T38_WAIT_COUNT", OPT_NUMBER, "t38 wait count"},
    {"t38_mute_timeout", 0, "T38_MUTE_TIMEOUT", OPT_NUMBER, "t38 mute timeout"},
    {"t38_mode", 0, "T38_MODE", OPT_NUMBER, "t38 mode"},
    {"vad_win_size", 0, "VAD_WINDOW_SIZE", OPT_NUMBER, "vad window size"},
    {"vad_active_size", 0, "VAD_ACTIVE_SIZE", OPT_NUMBER, "vad active size"},
    {"vad_thr_p", 0, "VAD_THR_P", OPT_NUMBER, "vad thr p"},
    {"vad_thr_n", 0, "VAD_THR_N", OPT_NUMBER, "vad thr n"},
    {"vad_active_exp", 0, "VAD_ACTIVE_EXP", OPT_NUMBER, "vad active expire"},
    {"enable-watchdog", 0, nullptr, OPT_FLAG, "enable watchdog"},
    {nullptr, 0, nullptr, 0, nullptr},
};

// The device tables in the order start-up probes them.
const device_table_row audio_devices[] = {
    {"vpdsp", vpdsp_init},     {"ossdsp", audio_dsp_init}, {"ep7211", audio_ep7211_init},
    {"file", audio_file_init}, {"dummy", dummy_dev_init},  {nullptr, nullptr},
};
const device_table_row input_devices[] = {
    {"uinput", uinput_init},
    {"vpdspctl", vpdspctl_init},
    {"kbinput", kbinput_init},
    {nullptr, nullptr},
};
const device_table_row data_devices[] = {
    {"vpdsp_t38fax", vpdsp_t38fax_init},
    {nullptr, nullptr},
};

namespace {

using device_init = device_ptr (*)(int);

device_init find_init(const device_table_row* table, const char* name) {
    if (!name) return nullptr;
    for (const device_table_row* r = table; r->name; ++r)
        if (std::strcmp(r->name, name) == 0) return r->init;
    return nullptr;
}

// The device of the first row of table that starts for line index; *chosen becomes that row's
// start function, and its name is printed with found (a format with one %s).
device_ptr probe_devices(const device_table_row* table, int index, const char* found,
                         device_init* chosen) {
    for (const device_table_row* r = table; r->name; ++r) {
        device_ptr d = r->init(index);
        if (d) {
            std::fprintf(stderr, found, r->name);
            *chosen = r->init;
            return d;
        }
    }
    return nullptr;
}

}  // namespace

qd_state& qd_process() {
    // Gateways live until the process ends; nothing tears them down at exit, after the
    // socket registry may already be gone.
    static qd_state* state = new qd_state;
    return *state;
}

int qd_transport_type(const char* word) {
    if (!word || strcasecmp(word, "normal") == 0) return 0;
    if (strcasecmp(word, "relay") == 0) {
        if (relay_socket_init() < 0) {
            std::fputs("cannot initialize relay sockets!\n", stderr);
            return -1;
        }
        return 2;
    }
    if (strcasecmp(word, "portfwd") == 0) return 1;
    if (strcasecmp(word, "stun") == 0) return 3;
    char* end = nullptr;
    long v = std::strtol(word, &end, 0);
    if (*word && end && *end == '\0' && v >= 0 && v <= 0x7FFFFFFF) return static_cast<int>(v);
    std::fprintf(stderr, "invalid transport type: \"%s\"\n", word);
    std::fprintf(stderr, "unsing default transport type: %d\n", 0);
    return 0;
}

int do_init() {
    qd_state& st = qd_process();
    if (auto p = static_cast<const int32_t*>(app_getoptv("rtp-report-interval"))) {
        DLOG(2, "do_report=%d", *p);
        if (*p > 0) rtp_report_interval = static_cast<uint32_t>(*p);
    }
    device_init audio_init = find_init(audio_devices, app_getopt("audio"));
    device_init input_init = find_init(input_devices, app_getopt("input"));
    device_init data_init = nullptr;
    bool fax = app_getopt("enable-fax") != nullptr;

    st.control = create_media_control();
    if (!st.control) {
        LOGFAIL(0);
        return -1;
    }
    std::string address_format;
    const char* qdaddr = app_getopt("qdaddr");
    const char* qddir = app_getopt("qddir");
    const char* key = "qdaddr";
    if (qdaddr && *qdaddr) {
        address_format = qdaddr;
    } else if (qddir && *qddir) {
        // The directory is a path, not a format: its '%' are kept as they are.
        for (const char* c = qddir; *c; ++c) {
            if (*c == '%') address_format += '%';
            address_format += *c;
        }
        address_format += "/qd%d";
        key = "qddir";
    } else {
        address_format = "/tmp/qd%d";
    }
    if (address_format.size() > 255) address_format.resize(255);
    // An address without a conversion serves every gateway alike.
    bool constant_address = address_format.find("%d") == std::string::npos;
    if (!constant_address && !format_template_ok(key, address_format)) return -1;

    for (int i = 0; i < kGatewayCount; ++i) {
        device_ptr audio;
        if (!audio_init) {
            audio = probe_devices(audio_devices, 0, "using audio device: %s\n", &audio_init);
            if (!audio) {
                std::fputs("cannot initialize audio device!\n", stderr);
                return -1;
            }
        } else {
            audio = audio_init(i);
            if (!audio && i == 0) {
                // The device named cannot serve the first line: no voice at all.
                std::fputs("cannot initialize audio device!\n", stderr);
                return -1;
            }
        }
        if (audio) media_control_register_media_device(st.control.get(), i, audio.get());
        device_ptr input;
        if (input_init) input = input_init(i);
        device_ptr data;
        if (fax) {
            if (data_init) {
                data = data_init(i);
            } else {
                data = probe_devices(data_devices, i, "using data device: %s\n", &data_init);
                if (!data) std::fputs("cannot initialize data device!\n", stderr);
            }
        }
        std::vector<device_ptr> devices;
        if (audio) devices.push_back(std::move(audio));
        if (input) devices.push_back(std::move(input));
        if (data) devices.push_back(std::move(data));
        std::string address = address_format;
        if (!constant_address) {
            auto a = format_template(key, address_format, i);
            if (!a) return -1;
            address = *a;
        }
        DLOG(2, "create media gw: addr=%s", address.c_str());
        auto gw = create_media_gw(st.control.get(), address.c_str(), &devices);
        if (!gw) {
            std::fprintf(stderr, "cannot create qd#%d\n", i);
            return -1;
        }
        media_control_register_media_gw(st.control.get(), i, gw.get());
        st.gateways.push_back(std::move(gw));
    }
    if (media_control_init(st.control.get()) < 0) {
        LOGFAIL(0);
        return -1;
    }
    int type = qd_transport_type(app_getopt("transport"));
    if (type < 0) return -1;
    st.transport_type = type;
    auto channels = static_cast<const int32_t*>(app_getoptv("channels"));
    st.channel_count = channels && *channels > 0 ? *channels : 2 * kGatewayCount;
    rtprelay_provide();
    rtpstun_provide();
    if (rtp_transport_init(type, st.channel_count) < 0) return -1;
    return 0;
}

int qd_main(int argc, char** argv) {
    app_init(argc, argv, qd_options, "qd");
    if (do_init() < 0) return -1;
    if (auto p = static_cast<const int32_t*>(app_getoptv("poll-inval"))) {
        std::fprintf(stderr, "set poll interval: %d\n", *p);
        int32_t interval = *p;
        app_set_loop_type(1, &interval);
    }
    app_run();
    return 0;
}
