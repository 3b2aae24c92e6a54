// Type descriptors: how the framework's containers create, free and copy the objects they hold.
#pragma once

#include <cstdarg>
#include <cstddef>

struct typeinfo {
    const char* name;
    size_t size;
    // Fills a new object from the further arguments of type_create; 0, or negative on failure.
    int (*init)(void* object, va_list args);
    // Releases what the object owns (not the object's own memory).
    void (*free)(void* object);
    // Copies source into destination; non-negative on success.
    int (*copy)(void* destination, const void* source);
};

extern const typeinfo __datalist_typeinfo;
extern const typeinfo __dataset_typeinfo;
extern const typeinfo __sockaddr_typeinfo;
extern const typeinfo __int_typeinfo;

// A zero-filled object of the type, filled by its init function when it has one; null on failure.
void* type_create(const typeinfo* type, ...);
void* type_vcreate(const typeinfo* type, va_list args);
// Releases what the object owns through the type, then the object's memory.
void type_free(const typeinfo* type, void* object);
// The type's copy, or a copy of `size` bytes returning `size`.
int type_copy(const typeinfo* type, void* destination, const void* source);
// A new object copied from source; null when allocation or copying fails.
void* type_clone(const typeinfo* type, const void* source);
