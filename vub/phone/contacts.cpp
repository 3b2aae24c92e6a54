#include "vub/phone/contacts.h"

#include <algorithm>

bool contact_gw_prefix_match(const RegContact& contact, const std::string& number) {
    return !contact.gw_prefix.empty() &&
           number.compare(0, contact.gw_prefix.size(), contact.gw_prefix) == 0;
}

bool contact_idle(const PhoneGroup& group, const RegAccount& account, int user_type) {
    for (const auto& l : group.lines) {
        if (l->hw_disabled != 0) continue;
        // LS_IDLE, LS_IDLE_IN_HELD; LS_DIAL for user type 2.
        if (l->state == 0 || l->state == 1 || (l->state == 3 && user_type == 2)) return true;
    }
    return account.call_waiting != 0;
}

bool contact_gw_prefix_cmp(const PhoneGroup& group, const RegAccount& account,
                           const RegContact& contact, const std::string& number, int user_type) {
    return contact_gw_prefix_match(contact, number) && contact_idle(group, account, user_type);
}

RegContact* get_contact_by_dial_digits(const PhoneGroup& group, const RegAccount& account,
                                       const std::string& digits, int user_type) {
    for (const auto& c : account.contacts)
        if (c->dial_digits == digits) return c.get();
    for (const auto& c : account.contacts)
        if (contact_gw_prefix_cmp(group, account, *c, digits, user_type)) return c.get();
    return account.contacts.empty() ? nullptr : account.contacts[0].get();
}

bool trunk_gw_wildcard(std::string& text) {
    if (std::count(text.begin(), text.end(), '.') != 3) return false;
    size_t last = text.rfind('.');
    if (last + 1 < text.size() && text[last + 1] != 'x' && text[last + 1] != 'X') return false;
    text.resize(last + 1);
    return true;
}

bool trunk_gw_match(const std::string& entry, const std::string& key) {
    return !entry.empty() && key.compare(0, entry.size(), entry) == 0;
}

std::vector<std::string> parse_trunk_gws(
    const std::string& list, const std::function<std::string(const std::string&)>& resolve) {
    std::vector<std::string> out;
    std::string work = list.substr(0, 255);
    size_t pos = 0;
    while (pos <= work.size()) {
        size_t comma = work.find(',', pos);
        if (comma == std::string::npos) comma = work.size();
        std::string item = work.substr(pos, comma - pos);
        pos = comma + 1;
        size_t b = item.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        item = item.substr(b, item.find_last_not_of(" \t\r\n") - b + 1);
        if (!trunk_gw_wildcard(item)) item = resolve ? resolve(item) : item;
        if (item.empty()) break;
        out.push_back(item);
    }
    return out;
}
