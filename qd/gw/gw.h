// The media gateway server of qd: media gateways listening on their control sockets, the media
// sessions of their clients, the media channels those sessions open, and the text-controlled
// media control units that carry voice between the DSP device channels and the channels' RTP
// sessions within a group.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/options.h"
#include "framework/timer.h"
#include "qd/dev/device.h"
#include "qd/gw/accept.h"
#include "qd/gw/outbox.h"
#include "qd/proto/qdproto.h"
#include "qd/rtp/session.h"
#include "qd/vad/vad.h"

struct media_control;
struct media_control_unit;
struct media_gw;
struct media_session;

inline constexpr int kGatewayCount = 19;
inline constexpr int kGroupCount = 4;
inline constexpr int kDeviceSlots = 4;
inline constexpr int kUnitCount = 19;
inline constexpr size_t kGroupMembersMax = 20;

// Seconds between the RTCP reports of a sending channel (15 unless changed at start-up).
extern uint32_t rtp_report_interval;

// ---- channels ----

struct media_channel {
    media_session* session = nullptr;
    uint32_t id = 0;
    qdproto::channel_info info;  // never carries a format
    rtp_session* rtp = nullptr;  // owned by the session's RTP session list
    unique_timer rtcp_timer;
    unique_timer keepalive_timer;
    media_control_unit* reading_unit = nullptr;  // the unit that polls this channel's RTP
    ~media_channel();
};

media_channel* media_channel_open(media_session* s, const qdproto::channel_info& info);
int media_channel_setinfo(media_channel* ch, const qdproto::channel_info& info);
int start_media_channel(media_channel* ch);
int stop_media_channel(media_channel* ch);
void media_channel_close(media_channel* ch);
rtp_session* create_rtp_session(media_session* s, uint32_t id);
int set_rtp_crypt(media_session* s, rtp_session* rtp);
// The timer callbacks (argument: the channel).
void media_channel_do_rtcp(void* channel);
void media_channel_do_keepalive(void* channel);

// ---- sessions and gateways ----

// Stall callback of a session's answers (argument: the session): closes it.
void media_session_stalled(void* session);

struct media_session {
    media_gw* gw = nullptr;
    std::vector<std::unique_ptr<media_channel>> channels;
    std::vector<rtp_session_ptr> rtp_sessions;
    int fd = -1;
    qdproto::frame_reader reader{qdproto::kMaxPayload};
    // Answers the client has not taken yet; while some wait, the session reads no requests.
    stream_outbox out{this, media_session_stalled};
    qdproto::crypt_kind crypt = qdproto::crypt_kind::none;
    uint16_t call_reference = 0;
    // A close asked for while a callback of the session runs is carried out when it returns.
    int running = 0;
    bool closing = false;
};

struct media_gw {
    media_control* owner = nullptr;
    std::vector<device_ptr> devices;  // audio, input, data device (each when present)
    std::vector<std::unique_ptr<media_session>> sessions;
    std::optional<qdproto::media_gateway_info> info;
    int listen_fd = -1;
    listen_socket listener;
    int watchdog_fd = -1;
    int et263 = 0;
    uint16_t avs_port = 0;
    std::string address;
    ~media_gw();
};

// Listens on "unix:PATH", "tcp:A.B.C.D[:PORT]", a bare path (it holds '/') or a bare TCP
// address; the listening descriptor, or -1.
int qd_listen(const char* address);
int qd_listen_tcp(const char* text);
int qd_listen_unix(const char* path);

// The gateway, or null (no device list, the address cannot be listened on).
std::unique_ptr<media_gw> create_media_gw(media_control* owner, const char* address,
                                          std::vector<device_ptr>* devices);
void media_gw_listen_callback(void* gateway, int events, int fd);
media_session* create_media_session(media_gw* gw);
void media_session_sock_callback(void* session, int events, int fd);
// Runs one request payload and sends its reply.
void media_session_process_packet(media_session* s, std::span<const uint8_t> payload);
int media_session_send_packet(media_session* s, std::span<const uint8_t> payload);
int media_session_send_error(media_session* s, qdproto::qd_error e);
int media_session_send_ack(media_session* s, uint8_t reply_type);
// Closes the session (at once, or when its running callback returns).
void media_session_close(media_session* s);
int media_session_set_attr(media_session* s, std::string_view name, std::string_view value);
int media_session_process_dtmf(media_session* s, uint32_t channel_id,
                               std::span<const uint8_t> data);
media_channel* media_session_find_channel(media_session* s, uint32_t id);
rtp_session* media_session_find_rtp_session(media_session* s, uint32_t id);
const qdproto::media_gateway_info* media_gw_getinfo(media_gw* gw);
audio_device_ops* media_gw_find_device(media_gw* gw, const qdproto::media_fmt& f);
int do_watchdog(media_gw* gw);
// The device node of the watchdog: WATCHDOG_DEV, else "/dev/watchdog".
std::string watchdog_path();

// ---- media control units ----

enum : int {
    MCU_TYPE_NONE = 0,
    MCU_TYPE_PTT = 1,
    MCU_TYPE_GSM = 2,
    MCU_TYPE_SFCLI = 3,
    MCU_TYPE_REC = 4,
};
enum : int {
    MCU_OPT_NONE = 0,
    MCU_OPT_READ = 1,
    MCU_OPT_WRITE = 2,
    MCU_OPT_PAUSE = 4,
    MCU_OPT_STOP = 8,
    MCU_OPT_VADDETECT = 16,
};
// Kinds of data handed to a group.
enum : int {
    MCU_DATA_DSP = 1,
    MCU_DATA_RTP = 2,
};

struct media_group {
    uint16_t id = 0;
    std::vector<media_control_unit*> members;  // in joining order
    std::optional<qdproto::media_fmt> codec;   // set once
};

struct mcu_counters {
    uint32_t dsp_read = 0, dsp_write = 0, rtp_recv = 0, rtp_send = 0, ignored = 0;
};

// Stall callback of a unit's reports (argument: the unit): closes its client's connection.
void media_control_unit_stalled(void* unit);

struct media_control_unit final : public vad_unit {
    media_control* owner = nullptr;
    std::string name;
    int listen_fd = -1;
    listen_socket listener;
    int fd = -1;  // current client
    qdproto::frame_reader reader{1023};
    // Reports the client has not taken yet; while some wait, the unit reads no commands.
    stream_outbox out{this, media_control_unit_stalled};
    int type = MCU_TYPE_NONE;
    int opt = MCU_OPT_NONE;
    // Binding: a device channel ("hw") or a media gateway ("protocal_sock").
    bool device_bound = false;
    audio_device_ops* device = nullptr;
    int handle = -1;  // device channel, -1 closed
    int device_index = -1;
    media_gw* gw = nullptr;
    media_group* group = nullptr;
    vad_ptr vad;
    // The detector's oldest held frame went to the group at the last read; it stays in the
    // hold list until the next frame, so a flush must not send it again.
    bool vad_oldest_sent = false;
    mcu_counters count;
    // Packets a writing unit holds for a device that takes them at its own pace (one without
    // its own jitter buffer): the device's write callback plays them in order.
    std::deque<std::vector<uint8_t>> play_queue;
    uint16_t read_seq = 0;  // sequence number of the next packet read from the device

    ~media_control_unit() override;
    void process_vad(int active) override;
    bool vad_reading() const override { return opt == MCU_OPT_READ; }
};

struct media_control {
    std::array<media_group, kGroupCount> groups;
    std::array<audio_device_ops*, kDeviceSlots> devices{};
    std::array<media_gw*, kGatewayCount> gateways{};
    std::vector<std::unique_ptr<media_control_unit>> units;
};

std::unique_ptr<media_control> create_media_control();
// Groups 0 to 3 and units 1 to 19 on "/tmp/.qd_cli%d" (path_format for tests); 0 or -1.
int media_control_init(media_control* mc, const char* path_format = "/tmp/.qd_cli%d");
int media_control_register_media_device(media_control* mc, int index, audio_device_ops* dev);
int media_control_register_media_gw(media_control* mc, int index, media_gw* gw);
media_control_unit* create_media_control_unit(media_control* mc, const char* path);
void media_control_unit_listen_callback(void* unit, int events, int fd);
void media_control_unit_sock_callback(void* unit, int events, int fd);
// One text command.
void media_control_unit_process_packet(media_control_unit* u, std::string_view text);
void media_control_unit_start_read(media_control_unit* u);
int media_control_unit_open_device(media_control_unit* u);
int media_control_unit_close_device(media_control_unit* u);
void media_control_unit_read_dev(void* unit, audio_device_ops* dev, int side, uint32_t ts);
// The write callback of a writing device unit: hands the device the next packet to play.
void media_control_unit_write_dev(void* unit, audio_device_ops* dev, int side, uint32_t ts);
void media_control_group_do_write(media_group* g, std::span<uint8_t> data, int kind,
                                  media_control_unit* source);
void media_control_unit_do_write(media_control_unit* u, std::span<uint8_t> data, int kind,
                                 media_control_unit* source);
std::optional<qdproto::media_gateway_info> media_control_group_build_info(const media_group& g);

// ---- start-up ----

// qd's option table (ends with an all-zero row).
extern const app_option qd_options[];
// The device tables that start-up consults, in the order it probes them.
extern const device_table_row audio_devices[];
extern const device_table_row input_devices[];
extern const device_table_row data_devices[];

struct qd_state {
    std::unique_ptr<media_control> control;
    std::vector<std::unique_ptr<media_gw>> gateways;
    int transport_type = 0;
    int channel_count = 0;
};
// The process's state, built by do_init.
qd_state& qd_process();
// Start-up after the options are read: 0, or -1 (the process then ends with status -1).
int do_init();
// The transport word of the option: 0 to 3 (or the number given); -1 when it names the relay
// and the relay sockets cannot be set up.
int qd_transport_type(const char* word);
// The program: app_init, do_init, loop type, app_run.
int qd_main(int argc, char** argv);
