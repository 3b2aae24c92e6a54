// The GSM channel: owns the GSM module's AT engine and serial line, and bridges the module's
// incoming calls into its talk group. With a group number above 2 (GSM_GROUP unset) the module
// is still managed (power, registration, status keys, SMS commands) but no call is bridged.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "framework/timer.h"
#include "jorvat/channel.h"
#include "jorvat/gsm/atengine.h"
#include "jorvat/gsm/dtmf.h"
#include "jorvat/prompts.h"

struct led;
struct serial_ctx;

struct gsm_module : channel_obj, gsm_at_port, dtmf_port {
    unique_timer active_timer;  // 60 s: bounds a spell of the radio side talking
    unique_timer busy_timer;    // 30 s after a radio dials out
    led* led_obj = nullptr;     // GSM_LED, lit from ring or answer to the end of the call
    audio_player player;        // prompts on the DSP channel
    int dsp_fd = -1;            // the DSP channel's control device
    std::unique_ptr<gsm_at_engine> engine;
    serial_ctx* serial = nullptr;
    dtmf_detector detector;  // the caller's keys while the password is entered
    channel_obj* dialling_radio = nullptr;
    int ring_seen = 0;
    int wrong_passwords = 0;
    int vad_incoming = 0;
    int vad_outgoing = 0;
    int failed_reads = 0;
    bool completed = false;  // joined a group 0-2 and runs its state table
    bool outgoing = false;   // the call in progress was dialled by a radio

    void serial_write(std::string_view bytes) override;
    void gpio_write(int pin, int level) override;
    void channel_event(const char* event, const char* arg) override;
    void dtmf_encode_detect(int on) override;
    void dtmf_key(int code) override;
    // Posts "HookUp" or "HookDown" to the LED when there is one.
    void led_event(const char* event);
};

// Creates the GSM channel when GSM is set and not empty; null when there is none, or when it is
// not completed (no serial line, no AT engine, or no group 0-2: the module is then still run).
gsm_module* gsm_module_create(int identifier);
// The GSM channel made at start-up, completed or not; null when there is none.
gsm_module* gsm_module_instance();
// Joins GSM_GROUP (3 when unset) as a GSM member; returns the number.
int gsm_module_register_group(gsm_module* m);
// Sets the two VAD flags from VAD_ENABLE, VAD_INCOMING, VAD_OUTGOING and the group's codec.
void vad_setting(gsm_module* m);
// Codes 0-9, 10 ("*") and 11 ("#") become key events of the channel itself.
void gsm_module_processKey(gsm_module* m, int code);
// The passwords, read at each use (at most 31 characters); nothing when unset or empty.
std::optional<std::string> gsm_in_auth_passwd();
std::optional<std::string> gsm_out_auth_passwd();
