"""Builds the kr package: the Python modules and the cffi extension kr._kr (kr_build.py), compiled
against the libkr that pkg-config finds."""

from setuptools import setup

setup(cffi_modules=["kr_build.py:ffibuilder"])
