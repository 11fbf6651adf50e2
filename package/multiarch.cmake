# SPDX-License-Identifier: MIT
# On Debian and its derivatives libraries belong in the multiarch directory
# (lib/x86_64-linux-gnu and the like), under /usr and under any other prefix,
# as Debian's own packages build them; GNUInstallDirs picks it only for the
# prefix /usr. Included after GNUInstallDirs, this replaces its plain "lib",
# so `cmake --install` and the Debian packages put the library, its CMake
# package and its pkg-config file in the same place. Any other
# CMAKE_INSTALL_LIBDIR is left as it is.
if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND EXISTS /etc/debian_version)
  # The compiler's target, as CMake found it; else what dpkg or the compiler says.
  set(rastconv_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT rastconv_multiarch)
    execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
      OUTPUT_VARIABLE rastconv_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT rastconv_multiarch)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
      OUTPUT_VARIABLE rastconv_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(rastconv_multiarch)
    set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE "lib/${rastconv_multiarch}")
    set(CMAKE_INSTALL_LIBDIR "lib/${rastconv_multiarch}")
    GNUInstallDirs_get_absolute_install_dir(CMAKE_INSTALL_FULL_LIBDIR CMAKE_INSTALL_LIBDIR LIBDIR)
  endif()
endif()
