#include "framework/datalist.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "framework/log.h"

namespace {

constexpr int kAppend = INT_MAX;  // an index that always appends

datalist_node* take_node(datalist* list) {
    if (list->free_nodes != nullptr) {
        datalist_node* node = list->free_nodes;
        list->free_nodes = node->next;
        *node = datalist_node{};
        return node;
    }
    return static_cast<datalist_node*>(memblk_alloc(&list->chain, sizeof(datalist_node)));
}

void recycle_node(datalist* list, datalist_node* node) {
    node->type = nullptr;
    node->item = nullptr;
    node->next = list->free_nodes;
    list->free_nodes = node;
}

// Links node so that it gets position index (appends when index is at or beyond the count).
void link_at(datalist* list, int index, datalist_node* node) {
    if (list->first == nullptr) {
        node->next = nullptr;
        list->first = list->last = node;
    } else if (index <= 0) {
        node->next = list->first;
        list->first = node;
    } else if (index >= list->count) {
        node->next = nullptr;
        list->last->next = node;
        list->last = node;
    } else {
        datalist_node* prev = list->first;
        for (int i = 1; i < index; ++i) prev = prev->next;
        node->next = prev->next;
        prev->next = node;
    }
    ++list->count;
}

void unlink_after(datalist* list, datalist_node* prev, datalist_node* node) {
    if (prev == nullptr)
        list->first = node->next;
    else
        prev->next = node->next;
    if (list->last == node) list->last = prev;
    --list->count;
    recycle_node(list, node);
}

void* insert_typed(datalist* list, int index, const typeinfo* type) {
    if (list == nullptr || type == nullptr) return nullptr;
    void* object = type_create(type);
    if (object == nullptr) return nullptr;
    datalist_node* node = take_node(list);
    if (node == nullptr) {
        type_free(type, object);
        return nullptr;
    }
    node->type = type;
    node->item = object;
    link_at(list, index, node);
    return object;
}

// Frees typed items and forgets all nodes (they stay in the chain for reuse).
void clear_items(datalist* list) {
    datalist_node* node = list->first;
    while (node != nullptr) {
        datalist_node* next = node->next;
        if (node->type != nullptr) type_free(node->type, node->item);
        recycle_node(list, node);
        node = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

}  // namespace

datalist* create_datalist() {
    memblk* chain = nullptr;
    auto* list = static_cast<datalist*>(memblk_alloc(&chain, sizeof(datalist)));
    if (list == nullptr) return nullptr;
    list->chain = chain;
    list->references = 1;
    list->self_allocated = true;
    return list;
}

void datalist_init(datalist* list) {
    if (list == nullptr) return;
    *list = datalist{};
    list->references = 1;
}

void datalist_ref(datalist* list) {
    if (list != nullptr) ++list->references;
}

void datalist_free(datalist* list) {
    if (list == nullptr) return;
    if (list->references > 1) {
        --list->references;
        DLOG(0, "datalist ref > 1!!!!!\n");
        abort();
    }
    clear_items(list);
    memblk* chain = list->chain;
    bool self = list->self_allocated;
    if (!self) *list = datalist{};
    // A list made by create_datalist lives in its own chain and goes with it.
    memblk_free(&chain);
}

void* datalist_allocmem(datalist* list, size_t size) {
    return list ? memblk_alloc(&list->chain, size) : nullptr;
}

int datalist_size(const datalist* list) {
    return list ? list->count : 0;
}

int datalist_append(datalist* list, void* item) {
    return datalist_insert(list, kAppend, item);
}

void* datalist_append_type(datalist* list, const typeinfo* type) {
    return insert_typed(list, kAppend, type);
}

int datalist_insert(datalist* list, int index, void* item) {
    if (list == nullptr) return -1;
    datalist_node* node = take_node(list);
    if (node == nullptr) return -1;
    node->item = item;
    link_at(list, index, node);
    return 0;
}

void* datalist_insert_type(datalist* list, int index, const typeinfo* type) {
    return insert_typed(list, index, type);
}

int datalist_remove_data(datalist* list, const void* item) {
    if (list == nullptr) return -1;
    datalist_node* prev = nullptr;
    for (datalist_node* n = list->first; n != nullptr; prev = n, n = n->next) {
        if (n->item == item) {
            unlink_after(list, prev, n);
            return 0;
        }
    }
    return -1;
}

int datalist_remove(datalist* list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) return -1;
    datalist_node* prev = nullptr;
    datalist_node* n = list->first;
    for (int i = 0; i < index; ++i) {
        prev = n;
        n = n->next;
    }
    unlink_after(list, prev, n);
    return 0;
}

int datalist_getdata(const datalist* list, int index, void** out) {
    if (list == nullptr || index < 0 || index >= list->count) return -1;
    datalist_node* n = list->first;
    for (int i = 0; i < index; ++i) n = n->next;
    if (out != nullptr) *out = n->item;
    return 0;
}

void* datalist_get(const datalist* list, int index) {
    void* item = nullptr;
    return datalist_getdata(list, index, &item) == 0 ? item : nullptr;
}

datalist_node* datalist_first(const datalist* list) {
    return list ? list->first : nullptr;
}
datalist_node* datalist_last(const datalist* list) {
    return list ? list->last : nullptr;
}
datalist_node* datalist_next(const datalist_node* node) {
    return node ? node->next : nullptr;
}
void* datalist_itdata(const datalist_node* node) {
    return node ? node->item : nullptr;
}

int datalist_copy(datalist* destination, const datalist* source) {
    if (destination == nullptr || source == nullptr) return -1;
    if (destination == source) return destination->count;
    clear_items(destination);
    for (datalist_node* n = source->first; n != nullptr; n = n->next) {
        if (n->type == nullptr) {
            if (datalist_append(destination, n->item) < 0) return -1;
            continue;
        }
        void* object = insert_typed(destination, kAppend, n->type);
        if (object == nullptr) return -1;
        if (type_copy(n->type, object, n->item) < 0) return -1;
    }
    return destination->count;
}
