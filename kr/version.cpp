#include "kr/version.h"

const char *kr_library_version() { return KR_VERSION_TEXT; }

int kr_library_version_number() { return KR_VERSION_NUMBER; }

int kr_library_abi_version() { return KR_ABI_VERSION; }
