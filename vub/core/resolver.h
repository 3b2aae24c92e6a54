// The agent's DNS client: name servers from a resolv.conf, fixed entries from a hosts file, a
// cache of answers, asynchronous look-ups answered from the main loop and a blocking look-up.
// Only IPv4 A records are asked for.
//
// A peer's input can start look-ups (a host name in Via, Contact or c=), so nothing here grows
// with the peer's traffic: look-ups of one name share one query (one per name at a time), a name
// that does not exist (or did not answer) is kept as failed for a short time and its look-ups fail
// at once, and the cache and the waiting list are bounded.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "vub/core/ksock.h"
#include "vub/core/object.h"

inline constexpr int RESOLVER_MAX_SERVERS = 10;
inline constexpr long RESOLVER_WAIT_SECONDS = 60;
inline constexpr long RESOLVER_CACHE_SECONDS = 3600;
// How long a failed name (NXDOMAIN, no address, or no answer) fails at once.
inline constexpr long RESOLVER_FAILED_SECONDS = 30;
// Answers kept (hosts-file entries are not counted); the entry nearest its expiry gives way.
inline constexpr int RESOLVER_MAX_CACHE = 256;
inline constexpr int RESOLVER_MAX_FAILED = 256;
// Look-ups waiting, in all and for one name; beyond that resolver_go refuses.
inline constexpr int RESOLVER_MAX_WAITING = 256;
inline constexpr int RESOLVER_MAX_WAITING_PER_NAME = 32;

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
    uint16_t said_no = 0;   // name servers (by index) that answered the query with no address
};

struct resolver : obj_header {
    int fd = -1;
    klist cache;    // lookup_item, ascending by name, one per name
    klist failed;   // lookup_item of names that failed (address 0), ascending by name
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
// Queues an asynchronous look-up; its query is sent by the next resolver_run unless one for the
// name is out already. -1 (nothing queued, the callback is never called) when no item can be
// made, the name failed a short while ago, or too many look-ups wait.
int resolver_go(resolver* r, const char* name, void* arg, resolver_cb cb);
// True while name is kept as failed.
bool resolver_failed(const resolver* r, const char* name);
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
