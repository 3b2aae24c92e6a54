#include "framework/containers.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/datalist.h"
#include "framework/dataset.h"
#include "framework/sockutil.h"

namespace {

int datalist_type_init(void* object, va_list) {
    datalist_init(static_cast<datalist*>(object));
    return 0;
}
void datalist_type_free(void* object) {
    datalist_free(static_cast<datalist*>(object));
}
int datalist_type_copy(void* destination, const void* source) {
    return datalist_copy(static_cast<datalist*>(destination), static_cast<const datalist*>(source));
}

int dataset_type_init(void* object, va_list) {
    dataset_init(static_cast<dataset*>(object));
    return 0;
}
void dataset_type_free(void* object) {
    dataset_free(static_cast<dataset*>(object));
}
int dataset_type_copy(void* destination, const void* source) {
    return dataset_copy(static_cast<dataset*>(destination), static_cast<const dataset*>(source));
}

int sockaddr_type_copy(void* destination, const void* source) {
    return sockcpy(static_cast<sockaddr*>(destination), static_cast<const sockaddr*>(source));
}

}  // namespace

const typeinfo __datalist_typeinfo = {"datalist", sizeof(datalist), datalist_type_init,
                                      datalist_type_free, datalist_type_copy};
const typeinfo __dataset_typeinfo = {"dataset", sizeof(dataset), dataset_type_init,
                                     dataset_type_free, dataset_type_copy};
const typeinfo __sockaddr_typeinfo = {"sockaddr", sizeof(sockaddr_storage), nullptr, nullptr,
                                      sockaddr_type_copy};
const typeinfo __int_typeinfo = {"int", sizeof(int32_t), nullptr, nullptr, nullptr};

void* type_vcreate(const typeinfo* type, va_list args) {
    if (type == nullptr || type->size == 0) return nullptr;
    void* object = calloc(1, type->size);
    if (object == nullptr) return nullptr;
    if (type->init != nullptr && type->init(object, args) < 0) {
        free(object);
        return nullptr;
    }
    return object;
}

void* type_create(const typeinfo* type, ...) {
    va_list args;
    va_start(args, type);
    void* object = type_vcreate(type, args);
    va_end(args);
    return object;
}

void type_free(const typeinfo* type, void* object) {
    if (object == nullptr) return;
    if (type != nullptr && type->free != nullptr) type->free(object);
    free(object);
}

int type_copy(const typeinfo* type, void* destination, const void* source) {
    if (type == nullptr || destination == nullptr || source == nullptr) return -1;
    if (type->copy != nullptr) return type->copy(destination, source);
    memcpy(destination, source, type->size);
    return static_cast<int>(type->size);
}

void* type_clone(const typeinfo* type, const void* source) {
    if (type == nullptr || source == nullptr) return nullptr;
    // Made like any typed item (init with no further argument), so that a container type gets
    // a usable, initialised object before the copy fills it.
    void* object = type_create(type);
    if (object == nullptr) return nullptr;
    if (type_copy(type, object, source) < 0) {
        type_free(type, object);
        return nullptr;
    }
    return object;
}
