#include "vub/phone/cliregistrar.h"

#include "framework/log.h"
#include "vub/core/debug.h"

int CliTable::handle_register(const osip_message_t* request, const std::string& sender,
                              int64_t now) {
    if (!request || !request->from || !request->from->url || !request->from->url->username ||
        !*request->from->url->username)
        return -1;
    return handle_number(request->from->url->username, sender, now);
}

int CliTable::handle_number(const std::string& number, const std::string& sender, int64_t now) {
    auto it = records_.find(number);
    if (it == records_.end()) {
        if (records_.size() >= kMaxRecords) expire(now);
        if (records_.size() >= kMaxRecords) {
            kdebug("registrar table full: %s not kept", number.c_str());
            return 0;
        }
        it = records_.emplace(number, Record{}).first;
    }
    it->second.address = sender;
    it->second.expires_at = now + kExpiryMs;
    kdebug("num=%s addr=%s exp=%d", number.c_str(), sender.c_str(), static_cast<int>(kExpiryMs));
    return 0;
}

const std::string* CliTable::get_cli_addr(const std::string& number, int64_t now) const {
    auto it = records_.find(number);
    if (it == records_.end() || now >= it->second.expires_at || it->second.address.empty())
        return nullptr;
    return &it->second.address;
}

void CliTable::expire(int64_t now) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (now >= it->second.expires_at)
            it = records_.erase(it);
        else
            ++it;
    }
}
