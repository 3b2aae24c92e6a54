// Object header shared by every long-lived record of the agent, and the list container `klist`.
#pragma once

#include <netinet/in.h>

#include <cstdint>

inline constexpr uint32_t OBJ_MAGIC_INIT = 0xABCD;   // embedded in another object
inline constexpr uint32_t OBJ_MAGIC_ALLOC = 0xDCBA;  // allocated by its _create function

struct obj_header {
    const char* type_name = nullptr;
    obj_header* parent = nullptr;
    uint32_t magic = 0;
    int (*destroy)(obj_header*) = nullptr;
};

// The nearest object on the parent chain (the object itself included) whose type name equals
// type_name without regard to case; null when the chain ends without one.
obj_header* obj_find_parent(const obj_header* object, const char* type_name);

struct klist_item {
    void* data = nullptr;
    klist_item* next = nullptr;
};

// Called for the data of every item the list deletes, after unlinking and before freeing it.
using klist_destroy_fn = int (*)(void* data, klist_item* next, klist_item* item);
// 0 when the item matches the key; on sorted lists exactly 1 / -1 for after / before the key.
using klist_cmp_fn = int (*)(void* data, const void* key, klist_item* item);
using klist_do_fn = int (*)(void* data, void* arg, klist_item* item);

enum : int { KLIST_UNSORTED = 0, KLIST_ASCENDING = 1, KLIST_DESCENDING = 2 };

struct klist {
    klist_item* head = nullptr;
    klist_item* tail = nullptr;
    int count = 0;
    int mode = KLIST_UNSORTED;
    klist_destroy_fn destroy = nullptr;
    klist_cmp_fn compare = nullptr;
};

int klist_item_init(klist_item* item);
int klist_item_destroy(klist_item* item);
int klist_init(klist* list, int mode, klist_destroy_fn destroy, klist_cmp_fn compare);
int klist_empty(klist* list);
int klist_destroy(klist* list);
int klist_push(klist* list, void* data);
int klist_push_back(klist* list, void* data);
int klist_insert(klist* list, void* data);
void* klist_pop(klist* list);
void* klist_pop_back(klist* list);
void* klist_first(const klist* list);
void* klist_last(const klist* list);
void* klist_next(const klist* list, const void* data);
void* klist_search(const klist* list, const void* key);
void* klist_search_ex(const klist* list, const void* key, klist_cmp_fn compare);
int klist_delete(klist* list, const void* key);
int klist_delete_ex(klist* list, const void* key, klist_cmp_fn compare);
void* klist_remove_get(klist* list, const void* key, klist_cmp_fn compare);
int klist_do(klist* list, void* arg, klist_do_fn fn);

// Dotted IPv4 address with an optional ":port" (default 5060); host names are not resolved.
// 0, or -1 with the family left as it was.
int parse_sockaddr_in(const char* text, sockaddr_in* address);
