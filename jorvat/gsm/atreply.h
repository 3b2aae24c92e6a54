// Reading what the GSM module sends: the bytes of each read assembled into lines, and each line
// sorted into the reports and replies that the GSM trunk acts on, with their fields taken out.
// Every field is read within the line; a line of any bytes gives a kind or "other".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kAtReadMax = 511;     // bytes taken from the port in one read
inline constexpr size_t kAtPartialMax = 256;  // characters kept of a read without a newline
inline constexpr size_t kAtLineMax = 255;     // a longer line is passed on in pieces

// Assembles the module's reads into lines. Lines keep the module's carriage return.
class at_line_reader {
  public:
    // Reads of at most 511 bytes (longer input is taken as several). A read that does not end
    // with '\n' is kept
    // (at most 256 characters in all) until one that does; then the kept text and the read
    // (together at most 511 characters) are split at each '\n', a line that reaches 255
    // characters is passed on at that length, and a final part without '\n' is passed on too.
    std::vector<std::string> feed(std::string_view bytes);
    size_t partial_size() const { return partial_.size(); }

  private:
    std::vector<std::string> read(std::string_view bytes);
    std::string partial_;
};

// Ring and call-end reports (at most one applies to a line).
enum class at_call_report {
    none,
    ringback,  // "RINGBACK"
    ring,      // "RING", "+CRING"
    model,     // "SIMCOM..." (the whole line), "+CGMM: MTK..." or "+GMM: Model 237" ("ME200")
    call_end,  // "NO CARRIER", "NO ANSWER", "BUSY", "%CEND", "$HCEND"
};

// Status replies (at most one applies to a line).
enum class at_status {
    other,        // anything else; `text` holds a "+COPS" line's operator when it has one
    connected,    // "%CCNT", "$HCCNT"
    creg,         // "+CREG": `number` after the first comma, when there is a comma
    csq,          // "+CSQ": `text` the signal after the first colon, when there is a comma
    cpas,         // "+CPAS": `number` after the colon, when there is one
    sms_follows,  // "+CMT", "%CMT": the next line is an SMS PDU
    caller_id,    // "+CLIP", "CID"
    ipr_echo,     // "AT+IPR": `number` from the 8th character
    cband_echo,   // "AT+CBAND": `text` from the 11th character
    clir,         // "+CLIR": `flag` the 10th character
    sim_csmins,   // "+CSMINS": `number` after the comma, when there is one
    sim_esims,    // "+ESIMS": `number` after the first blank, when there is one
    imei,         // "+EGMR": `text` after the first double quote, when there is one
};

struct at_reply {
    at_call_report report = at_call_report::none;
    std::string model;  // with at_call_report::model
    at_status status = at_status::other;
    std::optional<long> number;
    std::optional<std::string> text;
    std::optional<char> flag;
};

// Sorts one line (prefixes compared without regard to case).
at_reply at_classify(std::string_view line);

// The number at the start of text as the module writes it: blanks, an optional sign, digits
// (0 when there are none; kept within +-999999999).
long at_number(std::string_view text);
