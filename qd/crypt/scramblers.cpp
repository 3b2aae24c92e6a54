// The fast, VOS2000, AVS, N2C and ECM scramblers and the N2C and ECM cores.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "framework/log.h"
#include "framework/md5.h"
#include "framework/ratelimit.h"
#include "framework/sockutil.h"
#include "framework/util.h"
#include "platform/syscfg/syscfg.h"
#include "qd/crypt/crypt.h"
#include "qd/crypt/xtea.h"

namespace {

// Grows buf to hold n bytes; false when memory runs out. Buffers never shrink.
bool grow(std::vector<uint8_t>& buf, size_t n) {
    if (buf.size() >= n) return true;
    try {
        buf.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Lines that received packets cause: a peer sends as many as it likes, 50 a second in a call.
// One limiter for the line written straight to standard error, one for the log's failure lines.
log_limiter g_packet_log(10, 10000);
log_limiter g_frame_fail_log(10, 10000);

class FastCrypt final : public crypt_ops {
  public:
    int encrypt(std::span<uint8_t>& packet) override {
        size_t length = packet.size();
        if (length == 0) return -1;
        size_t size = (length + 7) & ~size_t{7};
        if (!grow(buf_, size)) return -1;
        std::memcpy(buf_.data(), packet.data(), length);
        std::memset(buf_.data() + length, 0, size - length);
        buf_[0] = static_cast<uint8_t>((buf_[0] & 0xF0) | (size - length));
        fast_encrypt(buf_.data(), size, buf_.data());
        packet = std::span<uint8_t>(buf_.data(), size);
        return static_cast<int>(size);
    }
    int decrypt(std::span<uint8_t> packet) override {
        if (packet.empty() || fast_decrypt(packet.data(), packet.size(), packet.data()) < 0)
            return -1;
        int n = packet[0] & 0x0F;
        packet[0] &= 0xF0;
        if (stderr_line_allowed(g_packet_log)) std::fprintf(stderr, "rtp_decrypt(): cc=%d\n", n);
        if (static_cast<size_t>(n) > packet.size()) return -1;
        return static_cast<int>(packet.size()) - n;
    }

  private:
    std::vector<uint8_t> buf_;
};

class Vos2000Crypt final : public crypt_ops {
  public:
    explicit Vos2000Crypt(uint32_t value) : value_(value) {}
    int encrypt(std::span<uint8_t>& packet) override {
        size_t l = packet.size();
        if (l == 0 || l > 255) {  // the length must fit the one-byte length field
            LOGFAIL(3);
            return -1;
        }
        if (!grow(buf_, l + 1)) return -1;
        uint8_t key = static_cast<uint8_t>(value_);
        buf_[0] = 0;
        buf_[1] = static_cast<uint8_t>(l);
        for (size_t i = 1; i < l; ++i) buf_[i + 1] = packet[i] ^ key;
        packet = std::span<uint8_t>(buf_.data(), l + 1);
        return static_cast<int>(l + 1);
    }
    int decrypt(std::span<uint8_t> p) override {
        if (p.size() < 3) {
            LOGFAIL_LIMITED(g_frame_fail_log, 3);
            return -1;
        }
        size_t n = p[1];
        if (n + 1 > p.size()) {  // bytes 1 .. n must all be present
            LOGFAIL_LIMITED(g_frame_fail_log, 3);
            return -1;
        }
        uint8_t key = static_cast<uint8_t>(value_);
        p[1] = 0x80;
        for (size_t i = 2; i <= n; ++i) p[i] ^= key;
        std::memmove(p.data(), p.data() + 1, n);
        return static_cast<int>(n);
    }

  private:
    uint32_t value_;
    std::vector<uint8_t> buf_;
};

class AvsCrypt final : public crypt_ops {
  public:
    AvsCrypt(crypt_peer* peer, uint16_t port) : peer_(peer), port_(port ? port : 4001) {}
    int encrypt(std::span<uint8_t>& packet) override {
        if (!redirected_) {
            redirected_ = true;
            sockaddr_in remote{};
            if (peer_ != nullptr && peer_->crypt_get_remote_rtp(&remote) == 0) {
                remote_data_port_ = remote.sin_port;
                DLOG(2, "remoteDataPort = %x", remote_data_port_);
                remote.sin_port = htons(port_);
                peer_->crypt_set_remote_rtp(remote);
            }
        }
        size_t l = packet.size();
        if (!grow(buf_, l + 4)) return -1;
        std::memcpy(buf_.data(), &remote_data_port_, 2);
        buf_[2] = 0;
        buf_[3] = 0x91;
        if (l) std::memcpy(buf_.data() + 4, packet.data(), l);
        packet = std::span<uint8_t>(buf_.data(), l + 4);
        return static_cast<int>(l + 4);
    }
    int decrypt(std::span<uint8_t> p) override {
        if (p.size() < 4) return -1;
        std::memmove(p.data(), p.data() + 4, p.size() - 4);
        return static_cast<int>(p.size() - 4);
    }

  private:
    crypt_peer* peer_;
    uint16_t port_;
    uint16_t remote_data_port_ = 0;  // network order, as the address holds it
    bool redirected_ = false;
    std::vector<uint8_t> buf_;
};

class N2cCrypt final : public crypt_ops {
  public:
    explicit N2cCrypt(uint16_t method) { ctx_.method = method; }
    int encrypt(std::span<uint8_t>& packet) override { return n2c_map_encrypt(ctx_, packet); }
    int decrypt(std::span<uint8_t> packet) override { return n2c_map_decrypt(ctx_, packet); }

  private:
    n2c_context ctx_;
};

class EcmCrypt final : public crypt_ops {
  public:
    explicit EcmCrypt(std::string key) : key_(std::move(key)) {}
    int encrypt(std::span<uint8_t>& packet) override {
        if (!grow(buf_, packet.size())) return -1;
        ecm_scramble(packet, buf_.data(), key_);
        packet = std::span<uint8_t>(buf_.data(), packet.size());
        return static_cast<int>(packet.size());
    }
    int decrypt(std::span<uint8_t> packet) override {
        ecm_unscramble(packet, key_);
        return static_cast<int>(packet.size());
    }

  private:
    std::string key_;  // never logged
    std::vector<uint8_t> buf_;
};

// N2C maps.
uint8_t g_encode[512];
uint8_t g_decode[512];
int g_map_size = 0;  // 0 until built

// A fixed permutation that every build derives alike: Fisher-Yates driven by a 32-bit LCG.
void shuffle_fixed(uint8_t* map, uint32_t seed) {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(i);
    uint32_t s = seed;
    for (int i = 255; i > 0; --i) {
        s = s * 1103515245u + 12345u;
        int j = static_cast<int>((s >> 16) % static_cast<uint32_t>(i + 1));
        std::swap(map[i], map[j]);
    }
}

uint8_t swap_nibbles(uint8_t b) {
    return static_cast<uint8_t>((b << 4) | (b >> 4));
}

}  // namespace

int init_security_map(int mode) {
    if (mode < 1 || mode > 3) {
        DLOG(3, "security map mode %d not supported", mode);
        return -1;
    }
    if (g_map_size != 0) return 0;
    switch (mode) {
        case 1:
            shuffle_fixed(g_encode, 0x4E32C001u);
            break;
        case 2:
            for (int i = 0; i < 256; ++i) g_encode[i] = static_cast<uint8_t>(i * 167 + 91);
            break;
        case 3:
            for (int i = 0; i < 256; ++i) g_encode[i] = static_cast<uint8_t>(i);
            for (int i = 255; i > 0; --i)
                std::swap(g_encode[i], g_encode[fw_random() % static_cast<uint32_t>(i + 1)]);
            break;
    }
    for (int i = 0; i < 256; ++i) g_decode[g_encode[i]] = static_cast<uint8_t>(i);
    g_map_size = 255;
    return 0;
}

int n2c_map_size() {
    return g_map_size;
}
uint8_t n2c_encode_byte(uint8_t b) {
    return g_encode[b];
}
uint8_t n2c_decode_byte(uint8_t b) {
    return g_decode[b];
}

int n2c_map_encrypt(n2c_context& ctx, std::span<uint8_t>& data) {
    size_t l = data.size();
    if (l == 0 || l > 0xFFFF) {
        DLOG(3, "Encode error: code: : %d", 1);
        return -1;
    }
    if (g_map_size == 0 && init_security_map(1) < 0) return -1;
    if (!grow(ctx.buffer, l + 4)) return -1;
    uint8_t* out = ctx.buffer.data();
    out[0] = static_cast<uint8_t>(ctx.method >> 8);
    out[1] = static_cast<uint8_t>(ctx.method);
    out[2] = static_cast<uint8_t>(l >> 8);
    out[3] = static_cast<uint8_t>(l);
    for (size_t i = 0; i < l; ++i) {
        if (g_map_size < 255 && data[i] > g_map_size) {
            LOGFAIL(3);
            return -1;
        }
        out[4 + i] = g_encode[data[i]];
    }
    data = std::span<uint8_t>(out, l + 4);
    return static_cast<int>(l + 4);
}

int n2c_map_decrypt(n2c_context& ctx, std::span<uint8_t> p) {
    if (p.size() <= 8) {
        DLOG_LIMITED(g_frame_fail_log, 3, "FUNCTION FAILED");
        return -1;
    }
    size_t l = p.size() - 4;
    unsigned method = (unsigned{p[0]} << 8) | p[1];
    unsigned length = (unsigned{p[2]} << 8) | p[3];
    if (method != ctx.method || length != l) {
        DLOG_LIMITED(g_frame_fail_log, 3, "FUNCTION FAILED");
        return -1;
    }
    if (g_map_size == 0 && init_security_map(1) < 0) return -1;
    for (size_t i = 0; i < l; ++i) {
        uint8_t b = p[4 + i];
        if (g_map_size < 255 && b > g_map_size) {
            LOGFAIL_LIMITED(g_frame_fail_log, 3);
            return -1;
        }
        p[i] = g_decode[b];
    }
    return static_cast<int>(l);
}

std::string ecm_key_from_text(std::string_view text) {
    unsigned char digest[16];
    MD5(text.data(), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string key(32, '0');
    for (int i = 0; i < 16; ++i) {
        key[2 * i] = kHex[digest[i] >> 4];
        key[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return key;
}

void ecm_scramble(std::span<const uint8_t> in, uint8_t* out, std::string_view key) {
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = swap_nibbles(in[i]) ^ static_cast<uint8_t>(key[i % key.size()]);
}

void ecm_unscramble(std::span<uint8_t> data, std::string_view key) {
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = swap_nibbles(data[i] ^ static_cast<uint8_t>(key[i % key.size()]));
}

crypt_ptr create_fast_crypt() {
    fast_crypt_key();  // reads the key setting now, not at the first packet
    return crypt_ptr(new (std::nothrow) FastCrypt);
}

crypt_ptr create_vos2000_crypt(uint32_t value) {
    return crypt_ptr(new (std::nothrow) Vos2000Crypt(value));
}

crypt_ptr create_avs_crypt(crypt_peer* peer, uint16_t port) {
    return crypt_ptr(new (std::nothrow) AvsCrypt(peer, port));
}

crypt_ptr create_n2c_crypt(int method, int map_mode) {
    if (method != 1) {
        DLOG(3, "Encrypt method %d not support now", method);
        return nullptr;
    }
    if (init_security_map(map_mode) < 0) {
        LOGFAIL(3);
        return nullptr;
    }
    return crypt_ptr(new (std::nothrow) N2cCrypt(static_cast<uint16_t>(method)));
}

crypt_ptr create_ecm_crypt() {
    std::optional<std::string> text = getsyscfg(ECM_CRYPT_KEY_SETTING);
    if (!text) {
        DLOG(3, "%s is not set", ECM_CRYPT_KEY_SETTING);
        return nullptr;
    }
    return crypt_ptr(new (std::nothrow) EcmCrypt(ecm_key_from_text(*text)));
}
