#include "framework/dataqueue.h"

#include <new>

dataqueue* create_dataqueue() {
    auto* queue = new (std::nothrow) dataqueue{};
    if (queue != nullptr) queue->allocated = true;
    return queue;
}

void dataqueue_init(dataqueue* queue) {
    if (queue != nullptr) *queue = dataqueue{};
}

void dataqueue_free(dataqueue* queue) {
    if (queue == nullptr) return;
    bool allocated = queue->allocated;
    dataqueue_empty(queue);
    if (allocated) delete queue;
}

int dataqueue_size(const dataqueue* queue) {
    return queue ? queue->count : 0;
}
int dataqueue_is_empty(const dataqueue* queue) {
    return dataqueue_size(queue) == 0 ? 1 : 0;
}

int dataqueue_append(dataqueue* queue, void* item) {
    if (queue == nullptr) return -1;
    auto* node = new (std::nothrow) dataqueue_node{item, nullptr};
    if (node == nullptr) return -1;
    if (queue->tail != nullptr)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    ++queue->count;
    return 0;
}

int dataqueue_next(dataqueue* queue, void** out) {
    if (queue == nullptr || queue->head == nullptr) return -1;
    dataqueue_node* node = queue->head;
    queue->head = node->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    --queue->count;
    if (out != nullptr) *out = node->item;
    delete node;
    return 0;
}

void* dataqueue_getnext(dataqueue* queue) {
    void* item = nullptr;
    return dataqueue_next(queue, &item) == 0 ? item : nullptr;
}

int dataqueue_peek(const dataqueue* queue, void** out) {
    if (queue == nullptr || queue->head == nullptr) return -1;
    if (out != nullptr) *out = queue->head->item;
    return 0;
}

int dataqueue_empty(dataqueue* queue) {
    if (queue == nullptr) return -1;
    dataqueue_node* node = queue->head;
    while (node != nullptr) {
        dataqueue_node* next = node->next;
        delete node;
        node = next;
    }
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    return 0;
}

int dataqueue_search(const dataqueue* queue, const void* item) {
    if (queue == nullptr) return -1;
    int position = 1;
    for (dataqueue_node* n = queue->head; n != nullptr; n = n->next, ++position)
        if (n->item == item) return position;
    return -1;
}

int dataqueue_remove(dataqueue* queue, const void* item) {
    if (queue == nullptr) return -1;
    dataqueue_node* prev = nullptr;
    for (dataqueue_node* n = queue->head; n != nullptr; prev = n, n = n->next) {
        if (n->item != item) continue;
        if (prev != nullptr)
            prev->next = n->next;
        else
            queue->head = n->next;
        if (queue->tail == n) queue->tail = prev;
        --queue->count;
        delete n;
        return 0;
    }
    return -1;
}

dataqueue_node* dataqueue_iterator_first(const dataqueue* queue) {
    return queue ? queue->head : nullptr;
}
dataqueue_node* dataqueue_iterator_last(const dataqueue* queue) {
    return queue ? queue->tail : nullptr;
}
dataqueue_node* dataqueue_iterator_next(const dataqueue_node* node) {
    return node ? node->next : nullptr;
}
void* dataqueue_iterator_getdata(const dataqueue_node* node) {
    return node ? node->item : nullptr;
}
