/*
 * Finds dictionary rows by walking to the row numbered 0, and frees received attribute chains. A
 * caller's own dictionary needs that end row too, since no row count is passed.
 */
#include "proto/attribute.h"

#include <cstdlib>

const attribute_def attribute_dictionary[] = {
    {"Filter-Name", ATTR_FILTER_NAME, VT_STRING},
    {"IP-Address", ATTR_IP_ADDRESS, VT_ADDRESS},
    {"Last", 0, VT_INTEGER}, // end marker, never matched
};

const attribute_def *lookup_attribute_def(const attribute_def *dictionary, int number)
{
    for (const attribute_def *def = dictionary; def->number != 0; ++def)
        if (def->number == number)
            return def;
    return nullptr;
}

const attribute_def *lookup_attribute_def(int number) { return lookup_attribute_def(attribute_dictionary, number); }

void free_attribute_list(attribute_item *first)
{
    while (first != nullptr) {
        // The link is read before free, as the item is gone afterwards.
        attribute_item *next = first->next;
        free(first);
        first = next;
    }
}
