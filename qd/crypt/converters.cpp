// ET263 converters and the ET263 scrambler.
#include <cstdio>
#include <new>
#include <utility>

#include "framework/options.h"
#include "framework/ratelimit.h"
#include "qd/crypt/crypt.h"

namespace {

enum class Kind { convert_16, convert_8, parity_16, parity_8 };

// The converters complain about every packet they cannot take, and packets come from peers.
log_limiter g_converter_log(10, 10000);

bool converter_log_allowed() {
    return stderr_line_allowed(g_converter_log);
}

class Converter final : public converter_ops {
  public:
    explicit Converter(Kind k) : kind_(k) {}

    int encode(std::span<uint8_t> data, int depth) override {
        size_t unit = (kind_ == Kind::convert_16 || kind_ == Kind::parity_16) ? 4 : 2;
        if (depth < static_cast<int>(unit)) {
            if (converter_log_allowed())
                std::fprintf(stderr, "%s:%s:%d: encrypt length is too short\n", __FILE_NAME__,
                             __func__, __LINE__);
            return -1;
        }
        if (data.size() < unit) {
            if (converter_log_allowed())
                std::fprintf(stderr, "%s:%s:%d: Warning: encrypt length is less than 4\n",
                             __FILE_NAME__, __func__, __LINE__);
            return 0;
        }
        size_t n = std::min(data.size(), static_cast<size_t>(depth));
        n -= n % unit;
        uint8_t* p = data.data();
        switch (kind_) {
            case Kind::convert_16:  // reverse the 16-bit units
                for (size_t a = 0, b = n - 2; a < b; a += 2, b -= 2) {
                    std::swap(p[a], p[b]);
                    std::swap(p[a + 1], p[b + 1]);
                }
                break;
            case Kind::convert_8:  // reverse the bytes
                for (size_t a = 0, b = n - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
                break;
            case Kind::parity_16:  // swap the halves of each 4-byte group
                for (size_t i = 0; i < n; i += 4) {
                    std::swap(p[i], p[i + 2]);
                    std::swap(p[i + 1], p[i + 3]);
                }
                break;
            case Kind::parity_8:  // swap the bytes of each pair
                for (size_t i = 0; i < n; i += 2) std::swap(p[i], p[i + 1]);
                break;
        }
        return 0;
    }

  private:
    Kind kind_;
};

converter_ptr make(Kind k) {
    converter_ptr c(new (std::nothrow) Converter(k));
    if (!c) std::fprintf(stderr, "%s:%s:%d: System error(%m)\n", __FILE_NAME__, __func__, __LINE__);
    return c;
}

class Et263Crypt final : public crypt_ops {
  public:
    Et263Crypt(converter_ptr c, int depth) : converter_(std::move(c)), depth_(depth) {}
    int encrypt(std::span<uint8_t>& packet) override { return run(packet); }
    int decrypt(std::span<uint8_t> packet) override { return run(packet); }

  private:
    int run(std::span<uint8_t> packet) {
        if (converter_->encode(packet, depth_) < 0) return -1;
        return static_cast<int>(packet.size());
    }
    converter_ptr converter_;
    int depth_;
};

const int32_t* number_option(const char* name) {
    return static_cast<const int32_t*>(app_getoptv(name));
}

}  // namespace

converter_ptr create_convert_16() {
    return make(Kind::convert_16);
}
converter_ptr create_convert_8() {
    return make(Kind::convert_8);
}
converter_ptr create_parity_exchange_16() {
    return make(Kind::parity_16);
}
converter_ptr create_parity_exchange_8() {
    return make(Kind::parity_8);
}

crypt_ptr create_et263_crypt() {
    const int32_t* type = number_option("et263-crypt-type");
    if (type == nullptr) {
        std::fprintf(stderr, "%s:%s:%d: ET263 crypt type error\n", __FILE_NAME__, __func__,
                     __LINE__);
        return nullptr;
    }
    const int32_t* depth = number_option("et263-crypt-depth");
    if (depth == nullptr) {
        std::fprintf(stderr, "%s:%s:%d: ET263 crypt depth error\n", __FILE_NAME__, __func__,
                     __LINE__);
        return nullptr;
    }
    converter_ptr c;
    switch (*type) {
        case 1:
            c = create_convert_16();
            break;
        case 2:
            c = create_convert_8();
            break;
        case 3:
            c = create_parity_exchange_16();
            break;
        case 4:
            c = create_parity_exchange_8();
            break;
        default:
            std::fprintf(stderr, "%s:%s:%d: ET263 crypt type error\n", __FILE_NAME__, __func__,
                         __LINE__);
            return nullptr;
    }
    if (!c) {
        std::fprintf(stderr, "%s:%s:%d: ET263 crypt create error\n", __FILE_NAME__, __func__,
                     __LINE__);
        return nullptr;
    }
    return crypt_ptr(new (std::nothrow) Et263Crypt(std::move(c), *depth));
}
