#include "qd/input/input.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "framework/log.h"

namespace {

bool same_word(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

}  // namespace

std::optional<input_event> input_event_from(std::span<const uint8_t> buf) {
    if (buf.size() < sizeof(input_event)) return std::nullopt;
    input_event ev;
    std::memcpy(&ev, buf.data(), sizeof(ev));
    return ev;
}

std::string_view strip_trailing_space(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::optional<queued_input> parse_input_word(std::string_view text, bool allow_quit) {
    text = strip_trailing_space(text);
    if (same_word(text, "hu")) return queued_input{INPUT_HOOK, "hu"};
    if (same_word(text, "hd")) return queued_input{INPUT_HOOK, "hd"};
    if (text.find_first_not_of("0123456789*#.") == std::string_view::npos)
        return queued_input{INPUT_DTMF, std::string(text)};
    if (allow_quit && same_word(text, "quit")) return queued_input{INPUT_QUIT, "quit"};
    return std::nullopt;
}

input_device::input_device(const char* name) {
    info_ = std::make_unique<device_info>();
    info_->kind = "input";
    info_->name = name;
    for (const char* f : {"dtmf", "hookflash"}) {
        media_fmt m;
        m.name = f;
        m.payload_type = 0;
        info_->formats.push_back(m);
    }
}

int input_device::read(int, std::span<uint8_t> buf) {
    if (queue_.empty()) {
        LOGFAIL(1);
        return 0;
    }
    queued_input ev = std::move(queue_.front());
    queue_.pop_front();
    if (buf.size() < sizeof(input_event)) {
        LOGFAIL(2);
        return -1;
    }
    input_event rec;
    std::memcpy(&rec, buf.data(), sizeof(rec));
    if (rec.len < ev.data.size() || (!rec.data && !ev.data.empty())) {
        LOGFAIL(2);
        return -1;
    }
    rec.type = ev.type;
    rec.len = static_cast<uint16_t>(ev.data.size());
    if (!ev.data.empty()) std::memcpy(rec.data, ev.data.data(), ev.data.size());
    std::memcpy(buf.data(), &rec, sizeof(rec));
    return rec.len;
}

int input_device::poll(int ch, int mask, void* arg, dev_callback cb) {
    if (ch != 0 || mask != DEV_SIDE_READ) {
        LOGFAIL(2);
        return -1;
    }
    arg_ = arg;
    cb_ = cb;
    queue_.clear();
    armed_changed();
    return 0;
}

void input_device::deliver(queued_input ev) {
    if (!cb_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(ev));
    cb_(arg_, this, DEV_SIDE_READ, 0);
}
