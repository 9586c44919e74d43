/*
 * Hands every caller a pointer to the same process-wide static object.
 */
#include "kr/timing.h"

kr_timing *kr_timing_of_process()
{
    static kr_timing settings;
    return &settings;
}
