#include "jorvat/prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/itimer.h"
#include "framework/log.h"
#include "platform/syscfg/syscfg.h"
#include "platform/vpdsp/vpdsp.h"

namespace {
struct audio_dev {
    std::array<audio_player*, AUDIO_PLAYERS> players{};
    bool timer_running = false;
    bool disabled = false;
};
audio_dev g_dev;

constexpr const char* kPromptRoot = "/usr/au";

void play_ivr(void* arg) {
    auto* p = static_cast<audio_player*>(arg);
    std::string name = p->prompt_name;
    _ivr(p, name.c_str(), p->prompt_loop);
}

void start_frame_timer() {
    if (g_dev.timer_running) return;
    g_dev.timer_running = true;
    start_itimer(AUDIO_TICK_MS, AUDIO_TICK_MS);
}

// Opens the channel's voice node for writing and sets the frames' sample format. The descriptor,
// or -1. A refused format ends the open when format_must_take, else it is only reported.
int open_voice(audio_player* p, bool format_must_take) {
    std::string path = vpdsp_voice_path(p->channel);
    int fd = vpdsp_open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    uint32_t format = AUDIO_SAMPLE_FORMAT;
    if (vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &format) < 0) {
        if (format_must_take) {
            DEBUG_LOG(1, "SYS ERROR: %m");
            vpdsp_close(fd);
            return -1;
        }
        std::fprintf(stderr, "cannot set codec: %m\n");
    }
    return fd;
}

// Reads the file whole; false when it cannot be opened (errno set) or read.
bool read_whole(const std::string& path, std::vector<uint8_t>& out, bool& opened) {
    opened = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    opened = true;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        DEBUG_LOG(2, "FAILED");
        close(fd);
        return false;
    }
    std::vector<uint8_t> buf;
    try {
        buf.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        DEBUG_LOG(2, "FAILED");
        close(fd);
        return false;
    }
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    buf.resize(got);  // a file that shrank while it was read gives what was there
    out = std::move(buf);
    return true;
}

std::string store_language(const char* language) {
    if (language != nullptr && *language != 0) return language;
    auto lang = getsyscfg("LANG");
    return lang ? *lang : std::string();
}
}  // namespace

std::string audio_path(const std::string& name) {
    const char* root = std::getenv("AU_DIR");
    if (root == nullptr || *root == 0) return name;
    size_t n = std::strlen(kPromptRoot);
    if (name.compare(0, n, kPromptRoot) == 0 && (name.size() == n || name[n] == '/'))
        return root + name.substr(n);
    return name;
}

const char* digit_file(char c) {
    static const char* const digits[] = {"/usr/au/digit/0", "/usr/au/digit/1", "/usr/au/digit/2",
                                         "/usr/au/digit/3", "/usr/au/digit/4", "/usr/au/digit/5",
                                         "/usr/au/digit/6", "/usr/au/digit/7", "/usr/au/digit/8",
                                         "/usr/au/digit/9"};
    if (c >= '0' && c <= '9') return digits[c - '0'];
    if (c == '.') return "/usr/au/digit/dot";
    return nullptr;
}

audio_player* audio_player_of(int channel) {
    if (channel < 0 || channel >= AUDIO_PLAYERS) return nullptr;
    return g_dev.players[static_cast<size_t>(channel)];
}

bool audio_timer_running() {
    return g_dev.timer_running;
}

void audio_dev_init() {
    g_dev.players.fill(nullptr);
    g_dev.timer_running = false;
    g_dev.disabled = false;
    register_itimer(&g_dev, dsp_play_audio);
}

void audio_re_register_itimer() {
    g_dev.timer_running = false;
    g_dev.disabled = false;
    register_itimer(&g_dev, dsp_play_audio);
}

void disable_audio_itimer() {
    g_dev.disabled = true;
}

int register_audio(audio_player* player, int channel) {
    if (channel < 0 || channel >= AUDIO_PLAYERS) {
        DEBUG_LOG(2, "DSP channel %d: no prompt player (channels 0-%d)", channel,
                  AUDIO_PLAYERS - 1);
        player->channel = -1;
        return -1;
    }
    g_dev.players[static_cast<size_t>(channel)] = player;
    player->channel = channel;
    player->write_fd = -1;
    if (!player->prompt_timer)
        player->prompt_timer.reset(create_timer(AUDIO_PROMPT_DELAY_MS, player, play_ivr));
    return 0;
}

void ivr(audio_player* player, const char* file, int loop, int delay) {
    player->prompt_name = std::string(file).substr(0, AUDIO_PROMPT_NAME_MAX);
    player->prompt_loop = loop;
    DEBUG_LOG(4, "%s", player->prompt_name.c_str());
    if (!player->prompt_timer) return;
    stop_timer(player->prompt_timer.get());
    set_timer_interval(player->prompt_timer.get(),
                       delay < 0 ? AUDIO_PROMPT_DELAY_MS : static_cast<uint32_t>(delay));
    start_timer(player->prompt_timer.get(), 1);
}

void _ivr(audio_player* player, const char* file, int loop) {
    if (player->prompt_timer) stop_timer(player->prompt_timer.get());
    dsp_stop_music(player);
    if (load_file(file, player, nullptr) < 0) {
        DEBUG_LOG(4, "load file %s failed!", file);
        return;
    }
    std::vector<uint8_t> data = std::move(player->data);
    dsp_play_music(player, std::move(data), loop);
}

// Whether the player may play: it is the one the frame callback serves on its channel. Any
// other would open a voice node whose frames nobody writes, or another object's line.
static bool in_table(const audio_player* player) {
    return audio_player_of(player->channel) == player;
}

int dsp_play_music(audio_player* player, std::vector<uint8_t> data, int loop) {
    if (g_dev.disabled || !in_table(player)) return -1;
    dsp_stop_music(player);
    int fd = open_voice(player, false);
    if (fd < 0) return -1;
    player->write_fd = fd;
    player->data = std::move(data);
    player->position = 0;
    player->playing = 1;
    player->digit_mode = 0;
    player->loop = loop;
    start_frame_timer();
    return 0;
}

int dsp_play_digit(audio_player* player, const std::string& digits) {
    if (g_dev.disabled || !in_table(player)) return -1;
    dsp_stop_music(player);
    gen_tone(player, 0);
    int fd = open_voice(player, true);
    if (fd < 0) return -1;
    player->write_fd = fd;
    player->playing = 1;
    player->loop = 1;
    player->digit_mode = 1;
    player->digit_index = 0;
    start_frame_timer();
    player->digits = digits.substr(0, AUDIO_DIGITS_MAX);
    if (load_digit(player) < 0) {
        DEBUG_LOG(4, "load digit failed!");
        dsp_stop_music(player);
        return -1;
    }
    return 0;
}

int load_digit(audio_player* player) {
    if (player->digit_mode == 0) return 0;
    player->data.clear();
    player->data.shrink_to_fit();
    char c = player->digit_index < player->digits.size() ? player->digits[player->digit_index] : 0;
    DEBUG_LOG(4, "%c", c != 0 ? c : ' ');
    ++player->digit_index;
    const char* file = digit_file(c);
    if (file == nullptr) return -1;
    if (load_file(file, player, player->language.c_str()) < 0) {
        DEBUG_LOG(4, "load file %s failed!", file);
        return -1;
    }
    player->position = 0;
    return 0;
}

int load_file(const char* name, audio_player* player, const char* language) {
    std::string lang = store_language(language);
    std::string base = std::string(name).substr(0, AUDIO_NAME_MAX);
    std::string first = base;
    if (base.find('.') == std::string::npos && !lang.empty())
        first = (base + "." + lang).substr(0, AUDIO_NAME_MAX);
    std::vector<uint8_t> data;
    bool opened = false;
    bool ok = read_whole(audio_path(first), data, opened);
    if (!opened) {
        std::string second = (base + ".au").substr(0, AUDIO_NAME_MAX);
        ok = read_whole(audio_path(second), data, opened);
        if (!opened) {
            DEBUG_LOG(4, "file: %s failed!", audio_path(second).c_str());
            return -1;
        }
    }
    if (!ok) return -1;
    player->data = std::move(data);
    return static_cast<int>(player->data.size());
}

std::array<uint8_t, AUDIO_RECORD_SIZE> audio_frame(const uint8_t* bytes, size_t count, uint8_t seq,
                                                   uint16_t ts) {
    std::array<uint8_t, AUDIO_RECORD_SIZE> f{};
    f[0] = 1;
    f[1] = 0;
    f[2] = AUDIO_FRAME_BYTES / 2;
    f[3] = seq;
    f[4] = static_cast<uint8_t>(ts & 0xFF);
    f[5] = static_cast<uint8_t>(ts >> 8);
    for (size_t i = 0; i < AUDIO_FRAME_BYTES; i += 2) {
        uint8_t b0 = i < count ? bytes[i] : AUDIO_ALAW_SILENCE;
        uint8_t b1 = i + 1 < count ? bytes[i + 1] : AUDIO_ALAW_SILENCE;
        f[6 + i] = b1;
        f[7 + i] = b0;
    }
    return f;
}

void dsp_play_audio(void* table) {
    auto* dev = static_cast<audio_dev*>(table);
    for (audio_player* p : dev->players) {
        for (int n = 0; p != nullptr && p->playing && n < AUDIO_FRAMES_PER_TICK; ++n) {
            p->ts = static_cast<uint16_t>(p->ts + AUDIO_FRAME_BYTES / 2);
            size_t left = p->position < p->data.size() ? p->data.size() - p->position : 0;
            size_t count = left < AUDIO_FRAME_BYTES ? left : AUDIO_FRAME_BYTES;
            auto frame =
                audio_frame(p->data.data() + (count > 0 ? p->position : 0), count, p->seq, p->ts);
            ++p->seq;
            if (p->write_fd >= 0) (void)!vpdsp_write(p->write_fd, frame.data(), frame.size());
            if (p->position + AUDIO_FRAME_BYTES < p->data.size()) {
                p->position += AUDIO_FRAME_BYTES;
                continue;
            }
            if (load_digit(p) < 0) {
                dsp_stop_music(p);
                break;
            }
            p->position = 0;
            if (p->loop == 0) {
                p->playing = 0;
                break;
            }
        }
    }
}

void dsp_stop_music(audio_player* player) {
    if (player->prompt_timer) stop_timer(player->prompt_timer.get());
    if (g_dev.disabled || player->write_fd < 0) return;
    DEBUG_LOG(4, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", player->write_fd);
    player->playing = 0;
    player->digit_mode = 0;
    bool any = false;
    for (audio_player* p : g_dev.players)
        if (p != nullptr && p->playing) any = true;
    if (!any && g_dev.timer_running) {
        g_dev.timer_running = false;
        stop_itimer();
    }
    vpdsp_close(player->write_fd);
    player->write_fd = -1;
    player->data.clear();
    player->data.shrink_to_fit();
}

int gen_tone(audio_player* player, uint32_t code) {
    DEBUG_LOG(4, "channel %d gen tone: %x", player->channel, code);
    if (vpdsp_ioctl(player->ctl_fd, VPDSP_REQ_TONE, &code) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    player->current_tone = code;
    return 0;
}

int gen_tone_2(audio_player* player, uint32_t code) {
    return gen_tone(player, code | 0x80000000u);
}

int gen_dtmf(audio_player* player, char key) {
    // The key itself stays out of the log: it may be part of a password.
    DEBUG_LOG(4, "key: generating");
    uint32_t code = 0;
    if (key >= '1' && key <= '9') {
        code = static_cast<uint32_t>(key - '0');
    } else if (key == '0') {
        code = 11;
    } else if (key == '*') {
        code = 10;
    } else if (key == '#') {
        code = 12;
    } else {
        return -1;
    }
    if (vpdsp_ioctl(player->ctl_fd, VPDSP_REQ_DTMF_GEN, nullptr) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    uint32_t v = 0x8100 + code;
    if (vpdsp_ioctl(player->ctl_fd, VPDSP_REQ_DTMF_GEN, &v) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int inband_dtmf() {
    if (getsyscfg("ENDPOINT_TYPE") == "SIP") return getsyscfg("INBAND_DTMF") == "1" ? 1 : 0;
    return getsyscfg("H323_INBAND_DTMF") == "1" ? 1 : 0;
}

namespace {
void detect_mode(int ctl_fd, uint32_t mode) {
    if (vpdsp_ioctl(ctl_fd, VPDSP_REQ_DTMF_DETECT, &mode) < 0) DEBUG_LOG(1, "SYS ERROR: %m");
}
}  // namespace

void dtmf_encode_detect(int ctl_fd, int on) {
    detect_mode(ctl_fd, 2);
    if (on != 0) detect_mode(ctl_fd, inband_dtmf() ? 3 : 7);
}

void dtmf_decode_detect(int ctl_fd, int flag) {
    detect_mode(ctl_fd, 2);
    detect_mode(ctl_fd, 0);
    if (flag != 0)
        detect_mode(ctl_fd, 1);
    else
        detect_mode(ctl_fd, inband_dtmf() ? 3 : 7);
}

int get_ip_addr(audio_player* player, const char* key, const char* language) {
    std::optional<std::string> address;
    if (std::strcmp(key, "@eth0_ip") == 0) {
        address = getsyscfg("@ppp0_ip");
        if (!address || address->empty()) {
            auto dev = getsyscfg("LAN_PORT_DEV");
            if (dev && !dev->empty()) address = getsyscfg("@" + *dev + "_ip");
        }
    } else {
        address = getsyscfg(key);
    }
    if (!address || address->empty()) address = "0";
    player->language = store_language(language).substr(0, AUDIO_LANGUAGE_MAX);
    return dsp_play_digit(player, *address);
}

int handle_star_cmd(int channel, const char* digits) {
    audio_player* p = audio_player_of(channel);
    if (p == nullptr || digits == nullptr) return 0;
    struct command {
        const char* code;
        const char* key;
        const char* language;
    };
    static const command commands[] = {
        {"*61", "@eth0_ip", "zh_CN"}, {"*62", "@eth0_ip", "en_US"}, {"*63", "@eth1_ip", "zh_CN"}};
    for (const auto& c : commands) {
        if (std::strcmp(digits, c.code) == 0) {
            get_ip_addr(p, c.key, c.language);
            return 2;
        }
    }
    return 0;
}
