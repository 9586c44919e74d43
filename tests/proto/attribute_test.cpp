// The attribute dictionary and its lookup.
#include "proto/attribute.h"

#include <gtest/gtest.h>

namespace {

TEST(attribute_test, finds_the_dictionary_rows_only)
{
    const attribute_def *name = lookup_attribute_def(ATTR_FILTER_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->name, "Filter-Name");
    EXPECT_EQ(name->value_type, VT_STRING);
    const attribute_def *address = lookup_attribute_def(ATTR_IP_ADDRESS);
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address->name, "IP-Address");
    EXPECT_EQ(address->value_type, VT_ADDRESS);
    // 0 is the end marker's number, so the "Last" row is never found.
    for (int number : {0, 2, 7, 9, ATTR_REPLY_MESSAGE, 255, -1})
        EXPECT_EQ(lookup_attribute_def(number), nullptr) << number;
}

TEST(attribute_test, takes_the_first_row_of_a_number_and_stops_at_the_end_marker)
{
    const attribute_def dictionary[] = {
        {"First", 5, VT_INTEGER},
        {"Second", 5, VT_STRING},
        {"Last", 0, VT_INTEGER},
        {"Beyond", 6, VT_STRING}, // behind the end marker: never reached
    };
    const attribute_def *found = lookup_attribute_def(dictionary, 5);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "First");
    EXPECT_EQ(lookup_attribute_def(dictionary, 6), nullptr);
    EXPECT_EQ(lookup_attribute_def(dictionary, ATTR_FILTER_NAME), nullptr);
}

} // namespace
