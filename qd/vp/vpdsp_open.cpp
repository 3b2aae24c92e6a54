// The voice and fax devices' creation: the line's node opened, the DSP on it identified and the
// formats the device offers (with the codec preference) described.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/log.h"
#include "framework/options.h"
#include "qd/vp/vpdsp.h"

namespace {

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '!';
}

}  // namespace

vpdsp_device::vpdsp_device(variant v, vpdsp_line& line, int capacity)
    : variant_(v), line_(&line), capacity_(capacity), channels_(size_t(capacity)) {
    table_ = v == variant::t38fax ? vpdsp_t38_table() : vpdsp_codec_table();
    flags_ = v == variant::t38fax ? (DEV_FLAG_JITTER | DEV_FLAG_RTP) : DEV_FLAG_JITTER;
}

int vpdsp_device::identify(int index) {
    vpdsp_line& l = *line_;
    uint32_t caps = 0;
    if (vpdsp_ioctl(l.fd, VPDSP_REQ_CAPS, &caps) < 0) caps = 0;
    if (caps & 1) l.flags |= kLinePacketIf;
    char type[VPDSP_TYPE_SIZE] = {};
    std::string t;
    if (vpdsp_ioctl(l.fd, VPDSP_REQ_TYPE, type) < 0) {
        struct stat st;
        if (fstat(l.fd, &st) < 0 || !S_ISCHR(st.st_mode)) {
            DLOG(2, "%s is not a char device!", ("fd " + std::to_string(l.fd)).c_str());
            return -1;
        }
        t = std::to_string(major(st.st_rdev));
    } else {
        type[sizeof(type) - 1] = 0;
        t = type;
    }
    if (t == "140" || t == "101BQC") {
        flags_ = DEV_FLAG_JITTER;
    } else if (t == "101CQC") {
        flags_ = DEV_FLAG_JITTER | 4;
    } else {
        DLOG(2, "unknown dsp type: %s", t.c_str());
        return -1;
    }
    if (l.flags & kLinePacketIf) {
        variant_ = variant::rtpdata;
        DLOG(1, "using new dsp io interface");
    }
    DLOG(1, "dsp type: %s", t.c_str());
    build_info(index);
    return 0;
}

void vpdsp_device::build_info(int index) {
    info_ = std::make_unique<device_info>();
    info_->kind = variant_ == variant::t38fax ? "data" : "audio";
    info_->name = "vpdsp";
    if (variant_ == variant::t38fax) {
        info_->formats.push_back(*table_[0].fmt);
        return;
    }
    std::string key = "codec-preference" + std::to_string(index);
    const char* pref = app_getopt(key.c_str());
    if (pref)
        DLOG(1, "codec-preference%d = %s", index, pref);
    else
        pref = app_getopt("codec-preference");
    if (!pref) {
        for (const auto& r : table_)
            if (r.fmt) info_->formats.push_back(*r.fmt);
        return;
    }
    DLOG(1, "AUDIO_CODEC_PREFERENCE=%s", pref);
    std::string_view s(pref);
    size_t i = 0;
    for (;;) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t b = i;
        while (i < s.size() && name_char(s[i])) ++i;
        if (i == b) break;
        std::string name(s.substr(b, i - b));
        DLOG(0, "prefer codec: %s", name.c_str());
        for (const auto& r : table_) {
            if (!r.fmt || r.fmt->name != name) continue;
            bool listed = false;
            for (const auto& f : info_->formats) listed |= f.name == name;
            if (!listed) {
                info_->formats.push_back(*r.fmt);
                DLOG(0, "add codec: %s", name.c_str());
            }
            break;
        }
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && (s[i] == ':' || s[i] == ',')) ++i;
    }
}

device_ptr vpdsp_init(int index) {
    vpdsp_line* l = vpdsp_line_record(index);
    if (!l) {
        DLOG(2, "no DSP line record for index %d", index);
        return nullptr;
    }
    if (l->fd >= 0) {
        DLOG(2, "DSP line %d is already in use", index);
        return nullptr;
    }
    // The option (command line, configuration file or the store's VPDSP_DEV), else the
    // environment's VPDSP_DEV, else "/dev/vpdsp".
    const char* opt = app_getopt("vpdsp-device");
    std::string base = opt && *opt ? opt : vpdsp_base();
    std::string path = base + std::to_string(index);
    int fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        if (index > 0) {
            LOGFAIL(2);
            return nullptr;
        }
        fd = vpdsp_open(base.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            LOGFAIL(2);
            return nullptr;
        }
        path = base;
    }
    l->fd = fd;
    l->codec = VPDSP_CODEC_DISABLE;
    l->last_event = -1;
    l->ui_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    l->ui_path = "/tmp/.vubui" + std::to_string(index);
    auto d = std::make_unique<vpdsp_device>(vpdsp_device::variant::voice, *l, 32);
    if (d->identify(index) < 0) return nullptr;  // the destructor gives the line back
    if (d->flags() & DEV_FLAG_JITTER) std::fprintf(stderr, "using hardware jitter buffer\n");
    std::fprintf(stderr, "vpdsp_dev: %s init OK! fd = %d\n", path.c_str(), fd);
    return d;
}

device_ptr vpdsp_t38fax_init(int index) {
    vpdsp_line* l = vpdsp_line_record(index);
    if (!l || l->fd < 0) return nullptr;
    auto d = std::make_unique<vpdsp_device>(vpdsp_device::variant::t38fax, *l, 2);
    d->identify_fax();
    for (const char* key : {"t38_wait_count", "t38_mute_timeout"}) {
        const char* v = app_getopt(key);
        if (v && *v) DLOG(1, "%s=%d", key, std::atoi(v));
    }
    return d;
}

void vpdsp_device::identify_fax() {
    build_info(line_->number);
}
