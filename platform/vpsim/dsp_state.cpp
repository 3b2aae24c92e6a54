#include "platform/vpsim/dsp_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vpsim {

using vpdsp_wire::get16;
using vpdsp_wire::get32;
using vpdsp_wire::put16;
using vpdsp_wire::put32;
using vpdsp_wire::Reply;
using vpdsp_wire::Request;

namespace {

Reply fail(int e) {
    return Reply{-1, e, {}};
}
Reply done() {
    return Reply{0, 0, {}};
}

bool known_payload(uint8_t pid) {
    return pid == 0 || pid == 1 || pid == 3 || pid == 16 || pid == 20 || pid == 149;
}

std::string hex(std::span<const uint8_t> b) {
    if (b.empty()) return "-";
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof(t), "%02x", c);
        s += t;
    }
    return s;
}

}  // namespace

bool DspLine::silence_suppression() const {
    if (vad) return true;
    uint8_t pid = payload_id();
    if (pid == 16) return (codec & 0xFF) == 0x1A;
    if (pid == 20) return (codec & 0xFF) == 0x36;
    return false;
}

Reply apply_request(Node node, DspLine* line, Gpio* gpio, const Request& req) {
    const vpdsp_request_info* info = vpdsp_request_find(req.number);
    if (!info || !(info->nodes & uint8_t(node))) return fail(ENOTTY);
    if (!req.has_arg) {
        if (!info->null_arg_ok) return fail(EFAULT);
    } else if (req.arg.size() != info->in_bytes) {
        return fail(EINVAL);
    }
    if ((node == Node::Gpio) != (line == nullptr) || (node == Node::Gpio && !gpio))
        return fail(ENODEV);
    const uint8_t* a = req.arg.data();
    uint32_t v = info->in_bytes >= 4 && req.has_arg ? get32(a) : 0;
    Reply r;
    switch (req.number) {
        case VPDSP_REQ_CODEC:
            if (v != VPDSP_CODEC_DISABLE && !known_payload(uint8_t(v >> 16))) return fail(EINVAL);
            line->codec = v;
            return done();
        case VPDSP_REQ_TONE:
            line->tone = v;
            return done();
        case VPDSP_REQ_VAD:
            if (v > 1) return fail(EINVAL);
            line->vad = v;
            return done();
        case VPDSP_REQ_THRESHOLD:
            line->threshold = v;
            return done();
        case VPDSP_REQ_CONFERENCE:
            if (v > 1) return fail(EINVAL);
            line->conference = v;
            return done();
        case VPDSP_REQ_CAPS:
            r.data.resize(4);
            put32(r.data.data(), line->caps);
            return r;
        case VPDSP_REQ_TYPE:
            r.data.assign(VPDSP_TYPE_SIZE, 0);
            std::memcpy(r.data.data(), line->type.data(),
                        std::min(line->type.size(), VPDSP_TYPE_SIZE - 1));
            return r;
        case VPDSP_REQ_RING:
            if (v > 1) return fail(EINVAL);
            line->ring = v;
            return done();
        case VPDSP_REQ_DTMF_GEN:
            if (req.has_arg && v != 0 && (v & ~0xFFu) != 0x8100) return fail(EINVAL);
            line->dtmf_gen = req.has_arg ? v : 0;
            return done();
        case VPDSP_REQ_DTMF_DETECT:
            line->dtmf_detect = v;
            return done();
        case VPDSP_REQ_PIN_WRITE: {
            uint8_t port = a[0];
            uint16_t mask = get16(a + 2), value = get16(a + 4);
            if (port > 15) return fail(EINVAL);
            for (int b = 0; b < 16; ++b)
                if (mask & (1u << b)) line->pin_out[uint16_t(port << 4 | b)] = (value >> b) & 1;
            return done();
        }
        case VPDSP_REQ_PIN_READ: {
            uint16_t pin = get16(a);
            uint8_t level = 0;
            if (auto it = line->pin_in.find(pin); it != line->pin_in.end())
                level = it->second;
            else if (auto o = line->pin_out.find(pin); o != line->pin_out.end())
                level = o->second;
            r.data.resize(4);
            put16(r.data.data(), pin);
            put16(r.data.data() + 2, level);
            return r;
        }
        case VPDSP_REQ_PIN_CONFIG:
            line->pin_config[uint16_t((v >> 4) & 0xFF)] = v;
            return done();
        case GPIO_REQ_READ: {
            uint32_t pin = get32(a), value = get32(a + 4);
            uint32_t level = 0;
            if (auto it = gpio->in.find(pin); it != gpio->in.end())
                level = it->second;
            else if (auto o = gpio->out.find(pin); o != gpio->out.end())
                level = o->second;
            r.data.resize(8);
            put32(r.data.data(), pin);
            put32(r.data.data() + 4, (value & ~0xFFu) | (level & 0xFF));
            return r;
        }
        case GPIO_REQ_WRITE:
            gpio->out[get32(a)] = get32(a + 4) & 0xFF;
            return done();
        case GPIO_REQ_IRQ:
        case GPIO_REQ_IRQ_VALUE1:
        case GPIO_REQ_IRQ_VALUE2:
            gpio->irq[req.number] = get32(a + 4);
            return done();
    }
    return fail(ENOTTY);
}

std::vector<uint8_t> handle_request_message(Node node, DspLine* line, Gpio* gpio,
                                            std::span<const uint8_t> msg, std::string* logged) {
    auto req = vpdsp_wire::decode_request(msg);
    if (!req) {
        if (logged) *logged = "bad " + hex(msg.subspan(0, std::min<size_t>(msg.size(), 64)));
        return vpdsp_wire::encode_reply(fail(EPROTO));
    }
    if (logged) {
        char num[16];
        std::snprintf(num, sizeof(num), "0x%08x", req->number);
        *logged = std::string(num) + " " + hex(req->arg);
    }
    return vpdsp_wire::encode_reply(apply_request(node, line, gpio, *req));
}

std::string describe(const DspLine& l) {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "codec=0x%08x payload=%u packet=%d vad=%u silence=%d threshold=%u tone=0x%x "
                  "ring=%u dtmfgen=0x%x dtmfdetect=%u conference=%u caps=0x%x type=%s hook=%s",
                  l.codec, l.payload_id(), l.packet_mode() ? 1 : 0, l.vad,
                  l.silence_suppression() ? 1 : 0, l.threshold, l.tone, l.ring, l.dtmf_gen,
                  l.dtmf_detect, l.conference, l.caps, l.type.c_str(), l.on_hook ? "on" : "off");
    std::string s = buf;
    auto pins = [&](const char* name, const auto& m) {
        s += " ";
        s += name;
        s += "=";
        bool first = true;
        for (auto& [pin, val] : m) {
            char t[32];
            std::snprintf(t, sizeof(t), "%s0x%x:%u", first ? "" : ",", unsigned(pin),
                          unsigned(val));
            s += t;
            first = false;
        }
        if (first) s += "-";
    };
    pins("pins", l.pin_out);
    pins("pinin", l.pin_in);
    pins("pincfg", l.pin_config);
    return s;
}

}  // namespace vpsim
