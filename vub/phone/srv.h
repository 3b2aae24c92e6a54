// SIP server look-up through DNS SRV records ("_sip._udp.<domain>"): the targets with their
// ports, priorities and the addresses of the answer, ordered by priority.
#pragma once

#include <cstdint>
#include <string>

constexpr int SRV_RECORD_MAX = 16;

struct SrvEntry {
    std::string name;      // empty: free entry
    uint32_t address = 0;  // network order; all ones until an address record arrives
    int port = 0;
    int priority = 0;
};

// The process-wide result table of the last look-up.
SrvEntry* srv_table();
void srv_clear();

// Address (network order) of the primary server, or 0; the port always set (0 when none); kind
// set to 3 on success.
uint32_t getsrvadr(const char* domain, int* port, int* kind);
uint32_t getsrvaddress(const char* domain, int* port, const char* service);
uint32_t srv_ares(const char* domain, int* port, const char* service);
// 0 with entry 0 / entry 1, -1 when that entry is free.
int get_primary_server(uint32_t* address, int* port);
int get_secondary_server(uint32_t* address, int* port);

void add_srv_record(const char* name, int port, uint32_t address, int priority);
void reorder_record();

// The c-ares query callback, and the walk over one answer.
void cares_callback(void* arg, int status, int timeouts, unsigned char* answer, int length);
// Position after one resource record, or null when it cannot be read.
const unsigned char* parse_rr(const unsigned char* pos, const unsigned char* answer, int length);
const unsigned char* dns_skip_question(const unsigned char* pos, const unsigned char* answer,
                                       int length);
const unsigned char* dns_skip_rr(const unsigned char* pos, const unsigned char* answer, int length);

// Dotted IPv4 text or host name to an address (network order); 0 when it cannot be resolved.
uint32_t getaddress(const char* text);
int is_ip(const char* text);
