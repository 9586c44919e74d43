#include "kr/timing.h"

kr_timing &kr_timing_settings()
{
    static kr_timing settings;
    return settings;
}
