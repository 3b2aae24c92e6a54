// The UI's message and read-receipt texts for an account, and the periods of the account's
// OPTIONS keepalive and subscription checks.
#pragma once

#include <ctime>
#include <optional>
#include <string>

struct UiMessage {
    std::string target;  // number the request goes to
    std::string text;    // MESSAGE text, or the message id of a NOTIFY
    int selector = 0;    // n of a "#n" target (1-9, which account or number), 0 when none
};

// "MSG" text: target, a line feed, the message. None without the line feed.
std::optional<UiMessage> parse_ui_message(const std::string& text);
// "NTF" text: target, a blank, the message id (cut to 31 characters). None without the blank.
std::optional<UiMessage> parse_ui_notify(const std::string& text);
// The NOTIFY body of a read receipt.
std::string read_receipt_body(const std::string& message_id);

// Next run of the OPTIONS keepalive: 90000 ms while registered, 5000 ms otherwise.
long options_timer_next_ms(int reg_state);
// Next check of the subscription timer while the account is not registered.
constexpr long kSubscribeWaitMs = 5000;
constexpr long kSubscribeFirstMs = 2000;

// Hours of a time-zone text: "+8", "-5" (a sign and a number), "GMT+8", "GMT-5"; 0 for none, for
// any other form and for more than 24 hours either way.
int timezone_hours(const char* tz);
// The hours of the store's "TZ" key (read from the store itself, whatever the configuration
// source).
int get_timezone();
// The Date value of a SUBSCRIBE: now shifted by tz_hours and printed as UTC, labelled GMT, in the
// form "%a,  %d  %b  %Y  %H:%M:%S GMT" (two blanks between the fields).
std::string subscribe_date(time_t now, int tz_hours);
