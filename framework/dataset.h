// Named values in the order they were added. A name is the caller's text (not copied; it must
// live as long as its entry); a value is plain (a pointer or a word) or a typed object owned by
// the set. Entries come from the set's own block chain and are recycled.
#pragma once

#include <cstddef>

#include "framework/blockalloc.h"
#include "framework/containers.h"

struct dataset_entry {
    const char* name;
    const typeinfo* type;  // null for a plain value
    void* value;
    dataset_entry* next;
    size_t text_room;  // room of a text the set made for this entry (dataset_insert_string)
};

struct dataset {
    int references;
    memblk* chain;
    dataset_entry* first;
    dataset_entry* last;
    dataset_entry* free_entries;
    bool self_allocated;  // the set object itself lives in its chain
};

dataset* create_dataset();
void dataset_init(dataset* set);
void dataset_ref(dataset* set);
void dataset_free(dataset* set);
void* dataset_allocmem(dataset* set, size_t size);
void* dataset_insert_type(dataset* set, const char* name, const typeinfo* type);
int dataset_insert_data(dataset* set, const char* name, const void* data);
int dataset_insert_value(dataset* set, const char* name, void* value);
int dataset_insert_string(dataset* set, const char* name, const char* text);
int dataset_remove(dataset* set, const char* name);
int dataset_remove_data(dataset* set, const void* value);
const typeinfo* dataset_get_type(const dataset* set, const char* name);
void* dataset_get(const dataset* set, const char* name);
int dataset_get_data(const dataset* set, const char* name, void** out);
int dataset_get_value(const dataset* set, const char* name, void** out);
const char* dataset_get_name(const dataset* set, const void* value);
int dataset_has_name(const dataset* set, const char* name);
// Replaces the destination's entries by copies of the source's; the number copied.
int dataset_copy(dataset* destination, const dataset* source);
dataset_entry* dataset_first(const dataset* set);
dataset_entry* dataset_last(const dataset* set);
dataset_entry* dataset_next(const dataset_entry* entry);
const char* dataset_itname(const dataset_entry* entry);
void* dataset_itdata(const dataset_entry* entry);
void* dataset_itvalue(const dataset_entry* entry);
