#include "vub/core/object.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <new>
#include <string>

obj_header* obj_find_parent(const obj_header* object, const char* type_name) {
    for (const obj_header* o = object; o != nullptr; o = o->parent) {
        if (o->type_name != nullptr && type_name != nullptr &&
            strcasecmp(o->type_name, type_name) == 0)
            return const_cast<obj_header*>(o);
    }
    return nullptr;
}

int klist_item_init(klist_item* item) {
    if (item == nullptr) return -1;
    *item = klist_item{};
    return 0;
}

int klist_item_destroy(klist_item* item) {
    delete item;
    return 0;
}

int klist_init(klist* list, int mode, klist_destroy_fn destroy, klist_cmp_fn compare) {
    if (list == nullptr || mode < KLIST_UNSORTED || mode > KLIST_DESCENDING) return -1;
    *list = klist{};
    list->mode = mode;
    list->destroy = destroy;
    list->compare = compare;
    return 0;
}

int klist_empty(klist* list) {
    if (list == nullptr) return -1;
    while (list->head != nullptr) {
        klist_item* item = list->head;
        list->head = item->next;
        if (list->head == nullptr) list->tail = nullptr;
        list->count--;
        if (list->destroy != nullptr) list->destroy(item->data, item->next, item);
        klist_item_destroy(item);
    }
    list->head = list->tail = nullptr;
    list->count = 0;
    return 0;
}

int klist_destroy(klist* list) {
    return klist_empty(list);
}

static klist_item* new_item(void* data) {
    auto* item = new (std::nothrow) klist_item;
    if (item != nullptr) item->data = data;
    return item;
}

int klist_push(klist* list, void* data) {
    if (list == nullptr || list->mode != KLIST_UNSORTED) return -1;
    klist_item* item = new_item(data);
    if (item == nullptr) return -1;
    item->next = list->head;
    list->head = item;
    if (list->tail == nullptr) list->tail = item;
    list->count++;
    return 0;
}

int klist_push_back(klist* list, void* data) {
    if (list == nullptr || list->mode != KLIST_UNSORTED) return -1;
    klist_item* item = new_item(data);
    if (item == nullptr) return -1;
    if (list->tail != nullptr)
        list->tail->next = item;
    else
        list->head = item;
    list->tail = item;
    list->count++;
    return 0;
}

int klist_insert(klist* list, void* data) {
    if (list == nullptr || list->mode == KLIST_UNSORTED || list->compare == nullptr) return -1;
    klist_item* item = new_item(data);
    if (item == nullptr) return -1;
    const int s = list->mode == KLIST_ASCENDING ? 1 : -1;
    klist_item* prev = nullptr;
    klist_item* cur = list->head;
    while (cur != nullptr && s * list->compare(cur->data, data, cur) != 1) {
        prev = cur;
        cur = cur->next;
    }
    item->next = cur;
    if (prev == nullptr)
        list->head = item;
    else
        prev->next = item;
    if (cur == nullptr) list->tail = item;
    list->count++;
    return 0;
}

// Unlinks item (whose predecessor is prev) and returns it.
static klist_item* unlink(klist* list, klist_item* prev, klist_item* item) {
    if (prev == nullptr)
        list->head = item->next;
    else
        prev->next = item->next;
    if (list->tail == item) list->tail = prev;
    list->count--;
    return item;
}

void* klist_pop(klist* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    klist_item* item = unlink(list, nullptr, list->head);
    void* data = item->data;
    klist_item_destroy(item);
    return data;
}

void* klist_pop_back(klist* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    klist_item* prev = nullptr;
    klist_item* cur = list->head;
    while (cur->next != nullptr) {
        prev = cur;
        cur = cur->next;
    }
    unlink(list, prev, cur);
    void* data = cur->data;
    klist_item_destroy(cur);
    return data;
}

void* klist_first(const klist* list) {
    return list != nullptr && list->head != nullptr ? list->head->data : nullptr;
}

void* klist_last(const klist* list) {
    return list != nullptr && list->tail != nullptr ? list->tail->data : nullptr;
}

void* klist_next(const klist* list, const void* data) {
    if (list == nullptr) return nullptr;
    for (klist_item* it = list->head; it != nullptr; it = it->next)
        if (it->data == data) return it->next != nullptr ? it->next->data : nullptr;
    return nullptr;
}

void* klist_search_ex(const klist* list, const void* key, klist_cmp_fn compare) {
    if (list == nullptr || compare == nullptr) return nullptr;
    for (klist_item* it = list->head; it != nullptr; it = it->next)
        if (compare(it->data, key, it) == 0) return it->data;
    return nullptr;
}

void* klist_search(const klist* list, const void* key) {
    return list == nullptr ? nullptr : klist_search_ex(list, key, list->compare);
}

// Finds and unlinks the first match; null when none.
static klist_item* take(klist* list, const void* key, klist_cmp_fn compare) {
    if (list == nullptr || compare == nullptr) return nullptr;
    klist_item* prev = nullptr;
    for (klist_item* it = list->head; it != nullptr; prev = it, it = it->next)
        if (compare(it->data, key, it) == 0) return unlink(list, prev, it);
    return nullptr;
}

int klist_delete_ex(klist* list, const void* key, klist_cmp_fn compare) {
    if (list == nullptr || list->head == nullptr) return -1;
    klist_item* item = take(list, key, compare);
    if (item == nullptr) return -1;
    if (list->destroy != nullptr) list->destroy(item->data, item->next, item);
    klist_item_destroy(item);
    return 0;
}

int klist_delete(klist* list, const void* key) {
    return list == nullptr ? -1 : klist_delete_ex(list, key, list->compare);
}

void* klist_remove_get(klist* list, const void* key, klist_cmp_fn compare) {
    klist_item* item = take(list, key, compare);
    if (item == nullptr) return nullptr;
    void* data = item->data;
    klist_item_destroy(item);
    return data;
}

int klist_do(klist* list, void* arg, klist_do_fn fn) {
    if (list == nullptr || fn == nullptr) return -1;
    for (klist_item* it = list->head; it != nullptr;) {
        klist_item* next = it->next;
        if (fn(it->data, arg, it) != 0) return -1;
        it = next;
    }
    return 0;
}

int parse_sockaddr_in(const char* text, sockaddr_in* address) {
    if (text == nullptr || address == nullptr) return -1;
    std::string copy(text);
    uint16_t port = 5060;
    if (auto colon = copy.find(':'); colon != std::string::npos) {
        port = static_cast<uint16_t>(std::atoi(copy.c_str() + colon + 1));
        copy.resize(colon);
    }
    address->sin_port = htons(port);
    in_addr a{};
    if (inet_aton(copy.c_str(), &a) == 0) return -1;
    address->sin_addr = a;
    address->sin_family = AF_INET;
    return 0;
}
