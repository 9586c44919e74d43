# The compiled module cffi makes from libkr's headers (kr_build.py): its ffi and lib objects.
from typing import Any

ffi: Any
lib: Any
