// Prompts and audio: recorded prompts and spoken digit strings played straight to a DSP voice
// channel, in 128-byte frames of 40 A-law sample words, four frames (40 ms) per tick of the
// process's 40 ms interval timer. The interval timer's signal only counts the tick; the frames
// are built and written from the main loop (framework/itimer.h), so a player is never seen
// half-changed. Also the DSP requests for tones and DTMF detection that the channel objects use.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/timer.h"

inline constexpr int AUDIO_PLAYERS = 4;   // DSP channels 0-3 can have a player
inline constexpr int AUDIO_TICK_MS = 40;  // interval of the frame timer
inline constexpr int AUDIO_FRAMES_PER_TICK = 4;
inline constexpr size_t AUDIO_FRAME_BYTES = 80;  // file bytes in one frame (10 ms)
inline constexpr size_t AUDIO_RECORD_SIZE = 128;
inline constexpr uint32_t AUDIO_PROMPT_DELAY_MS = 500;
inline constexpr uint32_t AUDIO_SAMPLE_FORMAT = 0x10050;  // A-law frames of 40 words
// The value a frame carries past the end of a file: A-law's code for level 0.
inline constexpr uint8_t AUDIO_ALAW_SILENCE = 0xD5;
inline constexpr size_t AUDIO_NAME_MAX = 63;  // prompt file names are cut to this
inline constexpr size_t AUDIO_DIGITS_MAX = 127;
inline constexpr size_t AUDIO_PROMPT_NAME_MAX = 127;
inline constexpr size_t AUDIO_LANGUAGE_MAX = 64;

// One prompt player, embedded in each radio channel, the earphone and the GSM channel.
struct audio_player {
    std::vector<uint8_t> data;  // the file being played; empty when none
    size_t position = 0;        // next byte to play
    std::string digits;         // the digits being spoken
    int digit_mode = 0;         // 1 while speaking digits
    size_t digit_index = 0;     // next digit to speak
    unique_timer prompt_timer;  // starts a scheduled prompt
    std::string prompt_name;    // the scheduled prompt file
    int prompt_loop = 0;
    int playing = 0;    // 1 while frames are written
    int write_fd = -1;  // the channel's voice node, -1 when closed
    int ctl_fd = -1;    // the channel's control node (opened by the owner)
    uint32_t current_tone = 0;
    int channel = -1;  // -1 until it is entered in the table
    int loop = 0;      // 1: the file starts again at its end (also while speaking digits)
    uint16_t ts = 0;
    uint8_t seq = 0;
    std::string language;  // file-name suffix of spoken digits
};

// Clears the player table and both flags and registers the frame callback with the interval
// timer.
void audio_dev_init();
// Enters the player at its channel; -1 (after a log line) for a channel outside 0-3, which can
// have no player. Only the player in the table at its channel plays.
int register_audio(audio_player* player, int channel);
// Schedules a prompt delay ms from now (500 when negative); a later one replaces it.
void ivr(audio_player* player, const char* file, int loop, int delay);
// Stops what plays and plays the file now.
void _ivr(audio_player* player, const char* file, int loop);
// Plays a loaded buffer; 0, or -1.
int dsp_play_music(audio_player* player, std::vector<uint8_t> data, int loop);
// Speaks a digit text from the digit files; 0, or -1.
int dsp_play_digit(audio_player* player, const std::string& digits);
// Stops playback, closes the voice node and releases the data.
void dsp_stop_music(audio_player* player);
// Reads a prompt file whole into the player's data; the bytes read or -1.
int load_file(const char* name, audio_player* player, const char* language);
// Loads the next digit's file (digit mode only); 0, or -1 when there is none.
int load_digit(audio_player* player);
// Sends the tone request; 0, or -1.
int gen_tone(audio_player* player, uint32_t code);
int gen_tone_2(audio_player* player, uint32_t code);
// DTMF generation of a key ("0"-"9", "*", "#"); 0, or -1.
int gen_dtmf(audio_player* player, char key);
// The DSP's DTMF detection: 2, then (when on) 3, or 7 when DTMF is not carried in-band.
void dtmf_encode_detect(int ctl_fd, int on);
void dtmf_decode_detect(int ctl_fd, int flag);
int inband_dtmf();
// Speaks the address stored under key ("@eth0_ip" prefers "@ppp0_ip" and LAN_PORT_DEV).
int get_ip_addr(audio_player* player, const char* key, const char* language);
// "*61", "*62", "*63" speak an address; 2 when one was spoken, else 0.
int handle_star_cmd(int channel, const char* digits);
void audio_re_register_itimer();
void disable_audio_itimer();

// The frame callback: up to four frames for each playing player.
void dsp_play_audio(void* table);
// The 128-byte voice record of 80 file bytes (fewer at a file's end: A-law silence after them).
std::array<uint8_t, AUDIO_RECORD_SIZE> audio_frame(const uint8_t* bytes, size_t count, uint8_t seq,
                                                   uint16_t ts);
// The file of a digit character ("/usr/au/digit/0".."9", "/usr/au/digit/dot"), or null.
const char* digit_file(char c);
// Where a prompt path is looked for: "/usr/au/..." names lie under AU_DIR when it is set.
std::string audio_path(const std::string& name);
// The player of a DSP channel, or null.
audio_player* audio_player_of(int channel);
// Whether the frame timer runs (tests).
bool audio_timer_running();
