#include "jorvat/gsm/atreply.h"

#include <strings.h>

#include <initializer_list>

namespace {

constexpr long kNumberLimit = 999999999;

bool begins(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() &&
           strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool begins_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (begins(line, p)) return true;
    return false;
}

std::string_view from(std::string_view line, size_t index) {
    return index <= line.size() ? line.substr(index) : std::string_view{};
}

// The number after the first occurrence of c, or nothing without one.
std::optional<long> number_after(std::string_view line, char c) {
    size_t at = line.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return at_number(line.substr(at + 1));
}

void classify_call_report(std::string_view line, at_reply& r) {
    if (begins(line, "RINGBACK")) {
        r.report = at_call_report::ringback;
    } else if (begins_any(line, {"RING", "+CRING"})) {
        r.report = at_call_report::ring;
    } else if (begins(line, "SIMCOM")) {
        r.report = at_call_report::model;
        r.model = line;
    } else if (begins(line, "+CGMM")) {
        auto rest = from(line, 7);
        if (rest.substr(0, 3) == "MTK") {
            r.report = at_call_report::model;
            r.model = rest;
        }
    } else if (begins(line, "+GMM")) {
        if (from(line, 6).substr(0, 9) == "Model 237") {
            r.report = at_call_report::model;
            r.model = "ME200";
        }
    } else if (begins_any(line, {"NO CARRIER", "NO ANSWER", "BUSY", "%CEND", "$HCEND"})) {
        r.report = at_call_report::call_end;
    }
}

void classify_status(std::string_view line, at_reply& r) {
    if (begins_any(line, {"%CCNT", "$HCCNT"})) {
        r.status = at_status::connected;
    } else if (begins(line, "+CREG")) {
        r.status = at_status::creg;
        r.number = number_after(line, ',');
    } else if (begins(line, "+CSQ")) {
        r.status = at_status::csq;
        size_t comma = line.find(',');
        if (comma != std::string_view::npos) {
            auto head = line.substr(0, comma);
            size_t colon = head.find(':');
            if (colon != std::string_view::npos) r.text = std::string(head.substr(colon + 1));
        }
    } else if (begins(line, "+CPAS")) {
        r.status = at_status::cpas;
        r.number = number_after(line, ':');
    } else if (begins_any(line, {"+CMT", "%CMT"})) {
        r.status = at_status::sms_follows;
    } else if (begins_any(line, {"+CLIP", "CID"})) {
        r.status = at_status::caller_id;
    } else if (begins(line, "AT+IPR")) {
        r.status = at_status::ipr_echo;
        r.number = at_number(from(line, 7));
    } else if (begins(line, "AT+CBAND")) {
        r.status = at_status::cband_echo;
        r.text = std::string(from(line, 10));
    } else if (begins(line, "+CLIR")) {
        r.status = at_status::clir;
        if (line.size() >= 10) r.flag = line[9];
    } else if (begins(line, "+CSMINS")) {
        r.status = at_status::sim_csmins;
        r.number = number_after(line, ',');
    } else if (begins(line, "+ESIMS")) {
        r.status = at_status::sim_esims;
        r.number = number_after(line, ' ');
    } else if (begins(line, "+EGMR")) {
        r.status = at_status::imei;
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
            auto rest = line.substr(q + 1);
            r.text = std::string(rest.substr(0, rest.find('"')));
        }
    } else if (begins(line, "+COPS")) {
        size_t q1 = line.find('"');
        size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
        if (q2 != std::string_view::npos) r.text = std::string(line.substr(q1 + 1, q2 - q1 - 1));
    }
}

}  // namespace

std::vector<std::string> at_line_reader::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (bytes.size() > kAtReadMax) {
        auto more = read(bytes.substr(0, kAtReadMax));
        lines.insert(lines.end(), more.begin(), more.end());
        bytes.remove_prefix(kAtReadMax);
    }
    auto more = read(bytes);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

std::vector<std::string> at_line_reader::read(std::string_view bytes) {
    std::vector<std::string> lines;
    if (bytes.empty()) return lines;
    if (bytes.back() != '\n') {
        size_t room = kAtPartialMax - partial_.size();
        partial_.append(bytes.substr(0, room));
        return lines;
    }
    std::string text = std::move(partial_);
    partial_.clear();
    text.append(bytes);
    if (text.size() > kAtReadMax) text.resize(kAtReadMax);
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            continue;
        }
        line.push_back(c);
        if (line.size() == kAtLineMax) {
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

at_reply at_classify(std::string_view line) {
    at_reply r;
    classify_call_report(line, r);
    classify_status(line, r);
    return r;
}

long at_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > kNumberLimit) n = kNumberLimit;
    }
    return negative ? -n : n;
}
