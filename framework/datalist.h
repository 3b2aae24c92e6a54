// Ordered list of items, plain (a pointer or a word) or typed (an object owned by the list and
// described by a typeinfo). Nodes come from the list's own block chain and are recycled.
#pragma once

#include <cstddef>

#include "framework/blockalloc.h"
#include "framework/containers.h"

struct datalist_node {
    const typeinfo* type;  // null for a plain item
    void* item;
    datalist_node* next;
};

struct datalist {
    memblk* chain;
    int count;
    int references;
    datalist_node* first;
    datalist_node* last;
    datalist_node* free_nodes;
    bool self_allocated;  // the list object itself lives in its chain
};

datalist* create_datalist();
void datalist_init(datalist* list);
void datalist_ref(datalist* list);
// Frees the typed items and the chain; freeing a list that still has other references is a
// programming error and aborts the process.
void datalist_free(datalist* list);
void* datalist_allocmem(datalist* list, size_t size);
int datalist_size(const datalist* list);
int datalist_append(datalist* list, void* item);
void* datalist_append_type(datalist* list, const typeinfo* type);
int datalist_insert(datalist* list, int index, void* item);
void* datalist_insert_type(datalist* list, int index, const typeinfo* type);
int datalist_remove_data(datalist* list, const void* item);
int datalist_remove(datalist* list, int index);
int datalist_getdata(const datalist* list, int index, void** out);
void* datalist_get(const datalist* list, int index);
datalist_node* datalist_first(const datalist* list);
datalist_node* datalist_last(const datalist* list);
datalist_node* datalist_next(const datalist_node* node);
void* datalist_itdata(const datalist_node* node);
// Replaces the destination's items by copies of the source's; the new count, or -1.
int datalist_copy(datalist* destination, const datalist* source);
