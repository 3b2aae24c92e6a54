// The agent's DNS client: name servers from a resolv.conf, fixed entries from a hosts file, a
// cache of answers, asynchronous look-ups answered from the main loop and a blocking look-up.
// Only IPv4 A records are asked for.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "vub/core/ksock.h"
#include "vub/core/object.h"

inline constexpr int RESOLVER_MAX_SERVERS = 10;
inline constexpr long RESOLVER_WAIT_SECONDS = 60;
inline constexpr long RESOLVER_CACHE_SECONDS = 3600;

// status 0: found, address valid (network order); 1: timed out.
using resolver_cb = int (*)(int status, uint32_t address, void* arg);

struct lookup_item : obj_header {
    long expiry = 0;  // clock seconds; 0 = never
    std::string name;
    uint32_t addr = 0;
};

struct wait_item : obj_header {
    long deadline = 0;
    std::string name;
    void* arg = nullptr;
    int sent = 0;
    resolver_cb cb = nullptr;
    uint16_t query_id = 0;  // id of the query sent for this look-up
};

struct resolver : obj_header {
    int fd = -1;
    klist cache;    // lookup_item, ascending by name
    klist waiting;  // wait_item
    sockaddr_in servers[RESOLVER_MAX_SERVERS]{};
    // The socket list that carries the resolver's queries (the application's).
    klist* socks = nullptr;
};

int resolver_init(resolver* r, obj_header* parent);
resolver* resolver_create(obj_header* parent);
int resolver_destroy(resolver* r);
int resolver_start(resolver* r, const char* conf_path, const char* hosts_path);
uint32_t resolver_lookup(const resolver* r, const char* name);
int resolver_go(resolver* r, const char* name, void* arg, resolver_cb cb);
int resolver_instant_go(resolver* r, const char* name, uint32_t* address, int timeout_s,
                        int cache_flag);
int resolver_run(resolver* r);
int resolv_send(ksock* entry);
int resolv_recv(ksock* entry);
int resolv_error(ksock* entry);
// Acts on one received datagram (the body of resolv_recv): completes the waiting look-ups it
// answers; 0.
int resolver_take_answer(resolver* r, const unsigned char* buf, size_t len, const sockaddr_in& src);

int lookup_item_cmp(void* data, const void* key, klist_item* item);
int lookup_item_timeout_cmp(void* data, const void* key, klist_item* item);
int wait_item_search_cmp(void* data, const void* key, klist_item* item);
int wait_item_timeout_cmp(void* data, const void* key, klist_item* item);

// Checks a received datagram as an answer: its source is one of the resolver's name servers, it
// is a response, and its id and question (one A/IN question) are those of a query we sent for
// `name`. Exposed for tests and the fuzz target.
bool dns_answer_matches(const unsigned char* buf, size_t len, uint16_t id, const char* name);
