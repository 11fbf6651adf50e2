# SPDX-License-Identifier: MIT
# Prints where packages of pure Python go under the install prefix given,
# as the Python running this reads them: Debian's /usr/local scheme for
# /usr/local (lib/python3.X/dist-packages), the standard one elsewhere
# (lib/python3.X/site-packages, for PYTHONPATH). /usr itself is decided
# in CMake: Debian's lib/python3/dist-packages.
import sys
import sysconfig

prefix = sys.argv[1]
if prefix.rstrip("/") == "/usr/local" and "posix_local" in sysconfig.get_scheme_names():
    print(sysconfig.get_path("purelib", "posix_local", vars={"base": "/usr", "platbase": "/usr"}))
else:
    print(sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
