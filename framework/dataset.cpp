#include "framework/dataset.h"

#include <cstdlib>
#include <cstring>

#include "framework/log.h"

namespace {

dataset_entry* find(const dataset* set, const char* name) {
    if (set == nullptr || name == nullptr) return nullptr;
    for (dataset_entry* e = set->first; e != nullptr; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

dataset_entry* new_entry(dataset* set, const char* name) {
    if (set->references < 1) {
        dprint(0, "%s(): not initialized dataset!\n", "alloc_dataset_iterator");
        abort();
    }
    dataset_entry* e = set->free_entries;
    if (e != nullptr)
        set->free_entries = e->next;
    else
        e = static_cast<dataset_entry*>(memblk_alloc(&set->chain, sizeof(dataset_entry)));
    if (e == nullptr) return nullptr;
    *e = dataset_entry{};
    e->name = name;
    if (set->last != nullptr)
        set->last->next = e;
    else
        set->first = e;
    set->last = e;
    return e;
}

dataset_entry* find_or_add(dataset* set, const char* name) {
    if (set == nullptr || name == nullptr) return nullptr;
    dataset_entry* e = find(set, name);
    return e != nullptr ? e : new_entry(set, name);
}

void release_value(dataset_entry* e) {
    if (e->type != nullptr) type_free(e->type, e->value);
    e->type = nullptr;
    e->value = nullptr;
    e->text_room = 0;
}

void unlink(dataset* set, dataset_entry* prev, dataset_entry* e) {
    if (prev != nullptr)
        prev->next = e->next;
    else
        set->first = e->next;
    if (set->last == e) set->last = prev;
    release_value(e);
    e->name = nullptr;
    e->next = set->free_entries;
    set->free_entries = e;
}

void clear_entries(dataset* set) {
    dataset_entry* e = set->first;
    while (e != nullptr) {
        dataset_entry* next = e->next;
        release_value(e);
        e->name = nullptr;
        e->next = set->free_entries;
        set->free_entries = e;
        e = next;
    }
    set->first = set->last = nullptr;
}

}  // namespace

dataset* create_dataset() {
    memblk* chain = nullptr;
    auto* set = static_cast<dataset*>(memblk_alloc(&chain, sizeof(dataset)));
    if (set == nullptr) return nullptr;
    set->chain = chain;
    set->references = 1;
    set->self_allocated = true;
    return set;
}

void dataset_init(dataset* set) {
    if (set == nullptr) return;
    *set = dataset{};
    set->references = 1;
}

void dataset_ref(dataset* set) {
    if (set != nullptr) ++set->references;
}

void dataset_free(dataset* set) {
    if (set == nullptr) return;
    if (set->references > 1) {
        --set->references;
        return;
    }
    clear_entries(set);
    memblk* chain = set->chain;
    if (!set->self_allocated) *set = dataset{};
    memblk_free(&chain);
}

void* dataset_allocmem(dataset* set, size_t size) {
    return set ? memblk_alloc(&set->chain, size) : nullptr;
}

void* dataset_insert_type(dataset* set, const char* name, const typeinfo* type) {
    if (set == nullptr || name == nullptr || type == nullptr) return nullptr;
    if (dataset_entry* e = find(set, name)) {
        if (e->type != nullptr && strcmp(e->type->name, type->name) == 0) return e->value;
        return nullptr;
    }
    void* object = type_create(type);
    if (object == nullptr) return nullptr;
    dataset_entry* e = new_entry(set, name);
    if (e == nullptr) {
        type_free(type, object);
        return nullptr;
    }
    e->type = type;
    e->value = object;
    return object;
}

int dataset_insert_data(dataset* set, const char* name, const void* data) {
    dataset_entry* e = find_or_add(set, name);
    if (e == nullptr) return -1;
    if (e->type != nullptr) return type_copy(e->type, e->value, data) < 0 ? -1 : 0;
    e->value = const_cast<void*>(data);
    e->text_room = 0;
    return 0;
}

int dataset_insert_value(dataset* set, const char* name, void* value) {
    dataset_entry* e = find_or_add(set, name);
    if (e == nullptr) return -1;
    e->value = value;
    e->text_room = 0;
    return 0;
}

int dataset_insert_string(dataset* set, const char* name, const char* text) {
    if (text == nullptr) return -1;
    dataset_entry* e = find_or_add(set, name);
    if (e == nullptr) return -1;
    size_t need = strlen(text) + 1;
    // Only a text this set made is written over; a typed object is released first, since the
    // entry now holds a text.
    if (e->type != nullptr) release_value(e);
    if (e->text_room >= need) {
        memcpy(e->value, text, need);
        return 0;
    }
    void* copy = memblk_alloc(&set->chain, need);
    if (copy == nullptr) return -1;
    memcpy(copy, text, need);
    e->value = copy;
    e->text_room = (need + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
    return 0;
}

int dataset_remove(dataset* set, const char* name) {
    if (set == nullptr || name == nullptr) return -1;
    dataset_entry* prev = nullptr;
    for (dataset_entry* e = set->first; e != nullptr; prev = e, e = e->next) {
        if (strcmp(e->name, name) == 0) {
            unlink(set, prev, e);
            return 0;
        }
    }
    return -1;
}

int dataset_remove_data(dataset* set, const void* value) {
    if (set == nullptr) return -1;
    dataset_entry* prev = nullptr;
    for (dataset_entry* e = set->first; e != nullptr; prev = e, e = e->next) {
        if (e->value == value) {
            unlink(set, prev, e);
            return 0;
        }
    }
    return -1;
}

const typeinfo* dataset_get_type(const dataset* set, const char* name) {
    dataset_entry* e = find(set, name);
    return e ? e->type : nullptr;
}

void* dataset_get(const dataset* set, const char* name) {
    dataset_entry* e = find(set, name);
    return e ? e->value : nullptr;
}

int dataset_get_data(const dataset* set, const char* name, void** out) {
    dataset_entry* e = find(set, name);
    if (e == nullptr) return -1;
    if (out != nullptr) *out = e->value;
    return 0;
}

int dataset_get_value(const dataset* set, const char* name, void** out) {
    return dataset_get_data(set, name, out);
}

const char* dataset_get_name(const dataset* set, const void* value) {
    if (set == nullptr) return nullptr;
    for (dataset_entry* e = set->first; e != nullptr; e = e->next)
        if (e->value == value) return e->name;
    return nullptr;
}

int dataset_has_name(const dataset* set, const char* name) {
    return find(set, name) ? 1 : 0;
}

int dataset_copy(dataset* destination, const dataset* source) {
    if (destination == nullptr || source == nullptr) return 0;
    if (destination == source) return 0;
    clear_entries(destination);
    int copied = 0;
    for (dataset_entry* e = source->first; e != nullptr; e = e->next) {
        int rc;
        if (e->type != nullptr) {
            if (dataset_insert_type(destination, e->name, e->type) == nullptr) continue;
            rc = dataset_insert_data(destination, e->name, e->value);
        } else if (e->text_room > 0) {
            // A text the source set made lives in the source's chain: the copy gets its own.
            rc = dataset_insert_string(destination, e->name, static_cast<const char*>(e->value));
        } else {
            rc = dataset_insert_data(destination, e->name, e->value);
        }
        if (rc == 0) ++copied;
    }
    return copied;
}

dataset_entry* dataset_first(const dataset* set) {
    return set ? set->first : nullptr;
}
dataset_entry* dataset_last(const dataset* set) {
    return set ? set->last : nullptr;
}
dataset_entry* dataset_next(const dataset_entry* entry) {
    return entry ? entry->next : nullptr;
}
const char* dataset_itname(const dataset_entry* entry) {
    return entry ? entry->name : nullptr;
}
void* dataset_itdata(const dataset_entry* entry) {
    return entry ? entry->value : nullptr;
}
void* dataset_itvalue(const dataset_entry* entry) {
    return entry ? entry->value : nullptr;
}
