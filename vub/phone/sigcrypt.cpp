#include "vub/phone/sigcrypt.h"

#include <osipparser2/osip_parser.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/md5.h"
#include "platform/syscfg/syscfg.h"
#include "qd/crypt/crypt.h"
#include "qd/crypt/keys.h"
#include "qd/crypt/rc4.h"
#include "qd/crypt/xtea.h"
#include "vub/core/debug.h"
#include "vub/core/debuglimit.h"
#include "vub/core/krandom.h"
#include "vub/core/ksock.h"
#include "vub/core/settings.h"
#include "vub/sipstack/message.h"

namespace {

vos_password_fn g_vos_lookup;

// Debug lines that a received datagram causes, each scheme at its own limited rate.
log_limiter g_fast_log(10, 10000);
log_limiter g_vos_log(40, 10000);
log_limiter g_avs_log(10, 10000);

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The AVS table, read once.
const std::array<std::array<uint8_t, 16>, 256>& avs_table() {
    static std::array<std::array<uint8_t, 16>, 256> table = [] {
        std::array<std::array<uint8_t, 16>, 256> t{};
        for (int r = 0; r < 256; ++r) {
            uint8_t b = static_cast<uint8_t>(r);
            MD5(&b, 1, t[r].data());
        }
        std::optional<std::string> v = getsyscfg(AVS_CRYPT_TABLE_SETTING);
        if (v && !v->empty()) {
            bool ok = v->size() == 8192;
            std::array<std::array<uint8_t, 16>, 256> mine{};
            for (size_t i = 0; ok && i < 4096; ++i) {
                unsigned x = 0;
                ok = std::sscanf(v->c_str() + 2 * i, "%2x", &x) == 1 &&
                     std::isxdigit(static_cast<unsigned char>((*v)[2 * i])) &&
                     std::isxdigit(static_cast<unsigned char>((*v)[2 * i + 1]));
                mine[i / 16][i % 16] = static_cast<uint8_t>(x);
            }
            if (ok)
                t = mine;
            else
                std::fprintf(stderr,
                             "vub: %s is not 8192 hexadecimal digits; the default is used\n",
                             AVS_CRYPT_TABLE_SETTING);
        }
        return t;
    }();
    return table;
}

void avs_transform(uint8_t* frame, size_t total) {
    const auto& row = avs_table()[frame[0]];
    uint8_t factor = frame[1];
    for (size_t i = 2, k = 0; i < total; ++i, k = (k + 1) % 16) frame[i] ^= row[k] ^ factor;
}

const std::string& ecm_key() {
    static std::string key = ecm_key_from_text(ecm_key_text_or_default());
    return key;
}

n2c_context& n2c() {
    static n2c_context c = [] {
        init_security_map(1);
        return n2c_context{};
    }();
    return c;
}

converter_ops* et263_converter() {
    static converter_ptr c = [] {
        switch (gi_et263_crypt_t) {
            case 2:
                return create_convert_8();
            case 3:
                return create_parity_exchange_16();
            case 4:
                return create_parity_exchange_8();
            default:
                return create_convert_16();
        }
    }();
    return c.get();
}

// The password of the account contact that id names, both ways (never logged).
std::optional<std::string> vos_password(const std::string& id) {
    kdebug_limited(g_vos_log, "ID=%s", id.c_str());
    if (!g_vos_lookup) return std::nullopt;
    return g_vos_lookup(id);
}

}  // namespace

void sigcrypt_set_vos_lookup(vos_password_fn fn) {
    g_vos_lookup = std::move(fn);
}

std::vector<uint8_t> fast_frame(std::span<const uint8_t> d) {
    size_t pad = 8 - ((d.size() + 1) % 8);
    std::vector<uint8_t> out(pad, ' ');
    out.insert(out.end(), d.begin(), d.end());
    out.push_back(0);
    fast_encrypt(out.data(), out.size(), out.data());
    return out;
}

int fast_unframe(uint8_t* b, size_t n) {
    if (fast_decrypt(b, n, b) < 0) {
        kdebug_limited(g_fast_log, "fast_decrypt() error: len=%d", static_cast<int>(n));
        return -1;
    }
    size_t s = 0;
    while (s < n && b[s] == ' ') ++s;
    std::memmove(b, b + s, n - s);
    n -= s;
    if (n > 0 && b[n - 1] == 0) --n;
    return static_cast<int>(n);
}

void rc4_datagram(uint8_t* data, size_t n, const std::string& key) {
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    rc4_crypt(&st, data, n);
}

void et263_crypt(uint8_t* data, size_t n) {
    if (!gi_et263_crypt) return;
    if (converter_ops* c = et263_converter()) c->encode({data, n}, gi_et263_crypt_l);
}

std::optional<std::string> get_vos_id_by_msg(std::span<const uint8_t> d) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(d.data()), d.size());
    std::optional<std::string> id;
    if (osip_message_parse(m, text.c_str()) == 0) {
        osip_from_t* who = MSG_IS_REQUEST(m) ? m->from : m->to;
        if (who && who->url && who->url->username && *who->url->username)
            id = std::string(who->url->username).substr(0, 127);
    }
    osip_message_free(m);
    if (!id) kdebug("FUNCTION FAILED");
    return id;
}

std::optional<std::vector<uint8_t>> vos_encrypt(std::span<const uint8_t> d) {
    std::optional<std::string> id = get_vos_id_by_msg(d);
    if (!id || id->empty()) return std::nullopt;
    std::optional<std::string> pass = vos_password(*id);
    if (!pass) return std::nullopt;
    size_t total = id->size() + 10 + d.size();
    std::vector<uint8_t> f(total);
    put16(&f[0], 0x4B53);
    put16(&f[2], 0);
    put16(&f[4], 1);
    put16(&f[6], total - 8);
    f[8] = 0;
    f[9] = static_cast<uint8_t>(id->size());
    std::memcpy(&f[10], id->data(), id->size());
    std::memcpy(&f[10 + id->size()], d.data(), d.size());
    rc4_datagram(&f[10 + id->size()], d.size(), *pass);
    return f;
}

int vos_decrypt(uint8_t* b, size_t n) {
    if (n <= 7) return -1;
    const unsigned protocol = get16(b), length = get16(b + 6);
    kdebug_limited(g_vos_log, "protocol id = %x", protocol);
    kdebug_limited(g_vos_log, "reserve = %x", get16(b + 2));
    kdebug_limited(g_vos_log, "algorithm = %x", get16(b + 4));
    kdebug_limited(g_vos_log, "length = %x", length);
    // A frame needs its identifier type and length bytes too: one of 8 or 9 bytes whose length
    // field fits would make the body length negative.
    if (protocol != 0x4B53 || length != n - 8 || n <= 9) return -1;
    size_t l = b[9];
    kdebug_limited(g_vos_log, "identifier type = %x", b[8]);
    kdebug_limited(g_vos_log, "identifier length = %x", static_cast<unsigned>(l));
    if (10 + l > n) return -1;  // the identifier runs past the frame
    std::string id(reinterpret_cast<const char*>(b + 10), l);
    kdebug_limited(g_vos_log, "identifier = %s", l == 0 ? "NULL" : id.c_str());
    std::optional<std::string> pass = vos_password(id);
    if (!pass) {
        kdebug_limited(g_vos_log, "can not get password!");
        return -1;
    }
    size_t body = n - 10 - l;
    std::vector<uint8_t> plain(b + 10 + l, b + n);
    rc4_datagram(plain.data(), body, *pass);
    std::memset(b, 0, n);
    if (body > 0) std::memcpy(b, plain.data(), body);
    return static_cast<int>(body);
}

std::optional<std::vector<uint8_t>> avs_encrypt(std::span<const uint8_t> d) {
    // A frame whose length does not fit its 16-bit length field could not be told from junk.
    if (d.empty() || d.size() + 4 > 0xFFFF) return std::nullopt;
    // SCNo and Factor come from the kernel-seeded generator of the protocol identifiers, not
    // from a generator seeded with the time for each datagram; the peer reads both from the frame.
    uint32_t r = krandom32();
    std::vector<uint8_t> f(d.size() + 4);
    f[0] = static_cast<uint8_t>(r);
    f[1] = static_cast<uint8_t>(r >> 8);
    kdebug("SCNo=%d Factor=%d", f[0], f[1]);
    put16(&f[2], f.size());
    std::memcpy(&f[4], d.data(), d.size());
    avs_transform(f.data(), f.size());
    return f;
}

int avs_decrypt(uint8_t* b, size_t n) {
    if (n <= 4) return 0;
    std::vector<uint8_t> f(b, b + n);
    avs_transform(f.data(), n);
    kdebug_limited(g_avs_log, "SCNo=%d Factor=%d raw_len=%d len=%d", f[0], f[1], get16(&f[2]),
                   static_cast<int>(n));
    if (get16(&f[2]) != n) return 0;
    std::memset(b, 0, n);
    std::memcpy(b, f.data() + 4, n - 4);
    return 1;
}

std::optional<std::vector<uint8_t>> n2c_encrypt(std::span<const uint8_t> d) {
    std::vector<uint8_t> copy(d.begin(), d.end());
    std::span<uint8_t> data(copy);
    int r = n2c_map_encrypt(n2c(), data);
    if (r <= 0) return std::nullopt;
    return std::vector<uint8_t>(data.begin(), data.end());
}

int n2c_decrypt(uint8_t* b, size_t n) {
    return n2c_map_decrypt(n2c(), {b, n});
}

void ecm_encrypt(uint8_t* data, size_t n) {
    ecm_scramble({data, n}, data, ecm_key());
}

void ecm_decrypt(uint8_t* data, size_t n) {
    ecm_unscramble({data, n}, ecm_key());
}

void oss_xor_encrypt(uint8_t* d, size_t n) {
    static const std::array<uint8_t, 2> k = [] {
        std::array<uint8_t, 2> key{};
        xor_crypt_key(key.data());
        return key;
    }();
    if (n == 1) {
        d[0] ^= k[0];
        return;
    }
    for (size_t i = 0; i + 1 < n; i += 2) {
        d[i] ^= k[0];
        d[i + 1] ^= k[1];
    }
    if (n % 2 == 1) d[n - 1] ^= k[1];
}

std::vector<uint8_t> sigcrypt_encode(std::span<const uint8_t> d) {
    std::vector<uint8_t> out(d.begin(), d.end());
    if (d.size() > 2 && gi_fast_crypt) return fast_frame(d);
    if (gi_rc4_crypt) {
        rc4_datagram(out.data(), out.size(), gs_rc4_key);
    } else if (gi_et263_crypt) {
        et263_crypt(out.data(), out.size());
    } else if (gi_vos_crypt) {
        if (auto f = vos_encrypt(d)) return *f;
    } else if (gi_avs_crypt) {
        if (auto f = avs_encrypt(d)) return *f;
    } else if (gi_n2c_crypt) {
        if (auto f = n2c_encrypt(d)) return *f;
    } else if (gi_ecm_crypt) {
        ecm_encrypt(out.data(), out.size());
    } else if (gi_xor_crypt) {
        oss_xor_encrypt(out.data(), out.size());
    }
    return out;
}

int sigcrypt_decode(uint8_t* b, size_t n) {
    // VOS and N2C give the length of the body they put at the start of the buffer: behind an
    // N2C body the frame's last bytes remain, so the datagram must end where the body does.
    if (gi_et263_crypt) {
        et263_crypt(b, n);
    } else if (gi_vos_crypt) {
        int r = vos_decrypt(b, n);
        if (r >= 0) return r;
    } else if (gi_avs_crypt) {
        if (avs_decrypt(b, n) == 1) return static_cast<int>(n - 4);
    } else if (gi_n2c_crypt) {
        int r = n2c_decrypt(b, n);
        if (r >= 0) return r;
    } else if (gi_ecm_crypt) {
        ecm_decrypt(b, n);
    } else if (gi_xor_crypt) {
        oss_xor_encrypt(b, n);
    } else if (gi_rc4_crypt) {
        rc4_datagram(b, n, gs_rc4_key);
    } else if (gi_fast_crypt && n >= 8) {
        return fast_unframe(b, n);
    }
    return static_cast<int>(n);
}

int sigcrypt_ksock_send(ksock* entry) {
    auto* b = static_cast<send_buf*>(klist_pop(&entry->send_queue));
    if (b == nullptr) return 0;
    std::vector<uint8_t> out = sigcrypt_encode(b->data);
    ssize_t n;
    do {
        n = ::sendto(entry->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     b->addr.empty() ? nullptr : reinterpret_cast<const sockaddr*>(b->addr.data()),
                     static_cast<socklen_t>(b->addr.size()));
    } while (n < 0 && errno == EINTR);
    send_buf_destroy(b);
    if (n < 0 && errno != EAGAIN) {
        kdebug("send error:%s", std::strerror(errno));
        return -1;
    }
    return 0;
}
