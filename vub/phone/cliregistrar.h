// Built-in registrar: for each number that sent us a REGISTER, the address it came from, kept
// 300000 ms after its last REGISTER. One record per number; the table is bounded. The clock is
// the caller's (monotonic milliseconds).
#pragma once

#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <string>
#include <unordered_map>

class CliTable {
  public:
    static constexpr int64_t kExpiryMs = 300000;
    static constexpr size_t kMaxRecords = 16384;

    // Records or refreshes the sender ("%s:%d" text) of a REGISTER. -1 when the From URI has
    // no user part; 0 otherwise (also when a full table kept it out).
    int handle_register(const osip_message_t* request, const std::string& sender, int64_t now);
    int handle_number(const std::string& number, const std::string& sender, int64_t now);
    // The address of number, or null when it never registered or its record expired.
    const std::string* get_cli_addr(const std::string& number, int64_t now) const;
    // Removes the records whose time is up.
    void expire(int64_t now);
    size_t size() const { return records_.size(); }

  private:
    struct Record {
        std::string address;
        int64_t expires_at;
    };
    std::unordered_map<std::string, Record> records_;
};
