// First-in first-out queue of plain items; each node is allocated on its own.
#pragma once

struct dataqueue_node {
    void* item;
    dataqueue_node* next;
};

struct dataqueue {
    int count;
    dataqueue_node* head;
    dataqueue_node* tail;
    bool allocated;  // made by create_dataqueue
};

dataqueue* create_dataqueue();
void dataqueue_init(dataqueue* queue);
// Empties the queue (items are not freed) and frees a queue made by create_dataqueue; an
// embedded queue is only emptied.
void dataqueue_free(dataqueue* queue);
int dataqueue_size(const dataqueue* queue);
int dataqueue_is_empty(const dataqueue* queue);
int dataqueue_append(dataqueue* queue, void* item);
int dataqueue_next(dataqueue* queue, void** out);
void* dataqueue_getnext(dataqueue* queue);
int dataqueue_peek(const dataqueue* queue, void** out);
int dataqueue_empty(dataqueue* queue);
// Position (from 1) of the first node holding item, or -1.
int dataqueue_search(const dataqueue* queue, const void* item);
int dataqueue_remove(dataqueue* queue, const void* item);
dataqueue_node* dataqueue_iterator_first(const dataqueue* queue);
dataqueue_node* dataqueue_iterator_last(const dataqueue* queue);
dataqueue_node* dataqueue_iterator_next(const dataqueue_node* node);
void* dataqueue_iterator_getdata(const dataqueue_node* node);
