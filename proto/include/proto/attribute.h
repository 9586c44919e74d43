// The attribute dictionary and the in-memory form of one received attribute.
#pragma once

#include "proto/wire.h"

#include <cstdint>
#include <memory>

struct attribute_def {
    char name[ATTR_NAME_SIZE];
    int number;
    int value_type;
};

// The built-in dictionary; a row with number 0 ends it, so an attribute numbered 0 is unknown.
extern const attribute_def attribute_dictionary[];

// The row with this number in the built-in dictionary, or in the given one; null when none.
const attribute_def *lookup_attribute_def(int number);
const attribute_def *lookup_attribute_def(const attribute_def *dictionary, int number);

struct attribute_item {
    char name[ATTR_NAME_SIZE];
    int32_t number;
    int32_t value_type;
    uint32_t numeric_value;          // host order
    char text_value[ATTR_TEXT_SIZE]; // NUL-terminated
    attribute_item *next;
};

// Frees every item along the chain; null is allowed. Items come from malloc.
void free_attribute_list(attribute_item *first);

struct attribute_list_deleter {
    void operator()(attribute_item *first) const { free_attribute_list(first); }
};
// Owns an attribute list until it is handed on with release().
using attribute_list_ptr = std::unique_ptr<attribute_item, attribute_list_deleter>;
