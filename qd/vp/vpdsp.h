// The VoicePump DSP voice device, its packet-interface variant and the T.38 fax data device.
//
// Each media gateway index k has one DSP line, the node "/dev/vpdsp" followed by k: the DSP codes
// the voice itself and the device exchanges 128-byte frame records with it. The voice device
// turns RTP packets into DSP frames, gathers DSP frames into RTP payloads, reports RFC 2833
// telephone events as "DTMF %c" datagrams to the line's UI path "/tmp/.vubui%d", and joins lines
// into DSP conferences. The fax device drives the same line while a fax is carried; the two
// compete for the line through its owner.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/vpdsp/vpdsp.h"
#include "qd/dev/device.h"
#include "qd/vp/frame.h"

struct vpdsp_line;
struct vpdsp_channel;
class vpdsp_device;

// What a read function made of one frame.
enum : int {
    VP_FRAME_DROPPED = -1,  // nothing gathered (a frame whose lengths do not hold)
    VP_FRAME_DELIVER = 0,   // not counted: hand on what is gathered now
    VP_FRAME_COUNTED = 1,   // counted: hand on when the packet is full
};

// A write function: the packet's payload to the DSP as frames; the packet length or -1.
using vp_write_fn = int (*)(vpdsp_line& line, vpdsp_channel& ch, std::span<const uint8_t> payload,
                            uint32_t rtp_ts, size_t packet_len);
// A read function: one frame record, as many bytes as were read, into the line's gather buffer.
using vp_read_fn = int (*)(vpdsp_line& line, vpdsp_channel& ch, std::span<const uint8_t> rec);
using vp_channel_fn = void (*)(vpdsp_channel& ch);

struct vpdsp_codec_row {
    const media_fmt* fmt;  // null ends a table
    uint32_t code;
    int default_fpp, least_fpp, most_fpp;
    vp_write_fn write;
    vp_read_fn read;
    vp_channel_fn open;
    vp_channel_fn close;
    int fpp_step;         // the DSP delivers frames in steps of this many
    size_t gather_extra;  // room a packet needs beyond its frames (descriptor, pending samples)
};

// The voice codec table and the T.38 table, each ended by a row with a null format.
std::span<const vpdsp_codec_row> vpdsp_codec_table();
std::span<const vpdsp_codec_row> vpdsp_t38_table();
// The device's own formats of every codec name it knows (g723l and g723h included).
std::span<const media_fmt> vpdsp_formats();

inline constexpr size_t kGatherBytes = 1024;
inline constexpr int kLineRecords = 16;
inline constexpr uint32_t kLineConference = 1u << 0;
inline constexpr uint32_t kLinePacketIf = 1u << 30;
inline constexpr uint32_t kCodecOn = 1u << 31;
inline constexpr uint32_t kCodecPacketIf = 1u << 30;

// One DSP line; the process keeps 16 of them, indexed by gateway index.
struct vpdsp_line {
    int number = 0;
    int fd = -1;
    uint32_t codec = VPDSP_CODEC_DISABLE;
    int payload_id = 0xFF;
    uint32_t flags = 0;
    vpdsp_channel* read_ch = nullptr;
    uint16_t read_ts = 0;     // DSP timestamp of the packet being gathered
    uint16_t read_wraps = 0;  // times the 16-bit DSP timestamp wrapped
    std::array<uint8_t, kGatherBytes> gather{};
    size_t fill = 0;
    int frames = 0;
    int fpp = 0;
    int t38_packets = 0;  // whole T.38 packets gathered
    uint8_t g729_last[2] = {0, 0};
    vp_read_fn read_fn = nullptr;
    vpdsp_channel* write_ch = nullptr;
    uint32_t next_write_ts = 0;
    uint8_t write_seq = 0;
    bool reapplied = false;
    vp_write_fn write_fn = nullptr;
    int last_event = -1;
    uint32_t event_end = 0;
    uint32_t conf_key = 0, conf_session = 0;
    int conf_count = 0;
    audio_device_ops* owner = nullptr;
    int ui_fd = -1;
    std::string ui_path;
    bool registered = false;

    // The RTP timestamp of the packet being gathered.
    uint32_t read_rtp_ts() const { return (uint32_t(read_wraps) * 65536u + read_ts) * 2u; }
    void empty_gather() {
        fill = 0;
        frames = 0;
        t38_packets = 0;
    }
    bool packet_interface() const { return flags & kLinePacketIf; }
};

// The line record of a gateway index (null above 15).
vpdsp_line* vpdsp_line_record(int index);

struct gsm_states;

struct vpdsp_channel {
    int index = -1;
    vpdsp_device* dev = nullptr;
    vpdsp_line* line = nullptr;  // own line, or the conference line while in a conference
    vpdsp_line* own_line = nullptr;
    int rfc2833_pt = -1;
    int cn_pt = 13;
    void* read_arg = nullptr;
    dev_callback read_cb = nullptr;
    void* write_arg = nullptr;
    dev_callback write_cb = nullptr;
    const vpdsp_codec_row* row = nullptr;
    bool silence_seen = false;
    bool marker_due = true;
    bool has_fmt = false;
    media_fmt fmt;
    uint32_t session_key = 0;
    uint32_t conf_key = 0;
    std::unique_ptr<gsm_states> gsm;

    vpdsp_channel();
    ~vpdsp_channel();
};

class vpdsp_device final : public audio_device_ops {
  public:
    enum class variant { voice, rtpdata, t38fax };
    static constexpr int kVoiceChannels = 32;
    static constexpr int kFaxChannels = 2;

    vpdsp_device(variant v, vpdsp_line& line, int capacity);
    ~vpdsp_device() override;

    int open(media_fmt* format, uint32_t key, int mode) override;
    int close(int ch) override;
    int setfmt(int ch, media_fmt* format) override;
    const media_fmt* getfmt(int ch) override;
    int write(int ch, std::span<const uint8_t> buf) override;
    int read(int ch, std::span<uint8_t> buf) override;
    int poll(int ch, int mask, void* arg, dev_callback cb) override;
    int skip(int ch, std::span<const uint8_t> buf) override { return write(ch, buf); }
    bool has_conference() const override { return true; }
    int conference(int ch, uint32_t key) override;

    // Around the packet interface's write and read (media control units call them): 0 when the
    // packet is to be written (or was handled here), -1 when it is refused.
    int rtp2raw(int ch, std::span<const uint8_t> packet);
    int raw2rtp(int ch, std::span<uint8_t> packet);

    variant kind() const { return variant_; }
    vpdsp_line& line() { return *line_; }
    vpdsp_channel* channel(int ch) const;
    // Identifies the DSP on the line's descriptor and fills the device; 0 or -1.
    int identify(int index);
    // Describes the fax device.
    void identify_fax();

    // The socket registry's callback for the line's descriptor (argument: the line).
    static void on_readable(void* arg, int events, int fd);

  private:
    int voice_write(vpdsp_channel& c, std::span<const uint8_t> pkt);
    int voice_read(vpdsp_channel& c, std::span<uint8_t> buf);
    int rtpdata_write(vpdsp_channel& c, std::span<const uint8_t> pkt);
    int rtpdata_read(vpdsp_channel& c, std::span<uint8_t> buf);
    int t38_write(vpdsp_channel& c, std::span<const uint8_t> pkt);
    int t38_read(vpdsp_channel& c, std::span<uint8_t> buf);
    bool take_write_side(vpdsp_channel& c);
    int set_poll_codec(vpdsp_channel& c);
    void disable_codec_if_idle(vpdsp_line& l, bool clear_owner);
    int leave_conference(vpdsp_channel& c);
    const vpdsp_codec_row* find_row(const media_fmt& f) const;
    void build_info(int index);

    variant variant_;
    vpdsp_line* line_;
    int capacity_;
    std::vector<std::unique_ptr<vpdsp_channel>> channels_;
    std::span<const vpdsp_codec_row> table_;
};

// The default frames per packet of a row: its default, or the option "packetize-period" (20 to
// 200 ms) over the row's frame milliseconds.
int get_default_fpp(const vpdsp_codec_row& row);
// Whether a packet of fpp frames of the row can be gathered: it fits the gather buffer and is a
// whole number of DSP frames.
bool vpdsp_fpp_fits(const vpdsp_codec_row& row, int fpp);

// The RFC 2833 telephone events of one packet payload; reports new digits on the line's UI path.
int process_rfc2833_packet(vpdsp_line& line, std::span<const uint8_t> payload, uint32_t rtp_ts);
// Sends "DTMF %c" for one event on the line's UI socket; 0 or -1.
int vpdsp_gen_dtmf(vpdsp_line& line, int event);
// The character of a telephone event (0-9, *, #, A-D), or 0 for none.
char dtmf_event_char(int event);
// The comfort-noise descriptor word made from the first two bytes of the last G.729 voice frame.
uint16_t g729_cng_word(uint8_t b0, uint8_t b1);

// The packet interface carries a GSM channel as u-law, which the DSP codes itself. The u-law
// packet read from the DSP becomes, in place, a packet of GSM frames (160 samples each; its new
// length, 0 for a packet that is no RTP); a GSM packet from the network becomes the u-law packet
// for the DSP (false when it is no RTP packet or holds no whole frame).
int gsm_from_ulaw_packet(vpdsp_channel& c, std::span<uint8_t> pkt);
bool gsm_to_ulaw_packet(vpdsp_channel& c, std::span<const uint8_t> pkt, std::vector<uint8_t>& out);

// Rows of the device tables.
device_ptr vpdsp_init(int index);
device_ptr vpdsp_t38fax_init(int index);

// The control and event device: hook changes and detected digits of the line's control node as
// input events, and tone and ringing commands.
device_ptr vpdspctl_init(int index);
