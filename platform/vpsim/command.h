// The text commands of the simulator's command socket, one per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vpsim {

enum class Verb { Lines, Hook, Key, Play, Record, Wire, Unwire, Caps, Type, Pin, Gpio, State, Log };

struct Command {
    Verb verb = Verb::Lines;
    int line = -1;       // K
    int other = -1;      // L of wire
    bool off = false;    // hook off
    char key = 0;        // key D
    uint32_t value = 0;  // caps bits, pin or gpio number
    uint32_t level = 0;  // pin / gpio level
    // play: "" silence, else a file path; tone frequencies when tone is set
    bool tone = false;
    int freq1 = 0, freq2 = 0;
    bool stop = false;  // record stop
    std::string text;   // file path or type text
};

// Parses one command line (without its newline). Line numbers are checked against `lines`.
// Returns the command or the reason for an "error ..." answer.
std::variant<Command, std::string> parse_command(std::string_view line, int lines);

// DTMF key character to the DSP's digit code (0-9, * 10, # 11, A-D 12-15), -1 for others.
int key_code(char c);

}  // namespace vpsim
