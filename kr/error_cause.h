// Inside libkr only: the cause of a failure kept apart from kr_errno (kr_get_cause in kr/error.h).
#pragma once

// Sets the cause alone, after kr_set_error has set both.
void kr_set_cause(int code);
