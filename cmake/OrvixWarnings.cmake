# The one warning policy for every target of ours: link `orvix_warnings`
# (PRIVATE) into it. nanobind's own library does not get it; its headers,
# Python's and those of every package found through an imported target
# (GoogleTest, nlohmann_json, spdlog, Boost) are system includes, so their
# warnings are never ours to fail on.
#
# ORVIX_WERROR turns every warning into an error. It is on by default where
# CI=true is set, and scripts/test.sh turns it on; a user's build from the
# source distribution keeps it off, so a newer compiler's new warning never
# stops an install.
if(NOT TARGET orvix_warnings)
  if("$ENV{CI}" STREQUAL "true")
    set(_orvix_werror_default ON)
  else()
    set(_orvix_werror_default OFF)
  endif()
  option(ORVIX_WERROR "Treat warnings in our own code as errors" ${_orvix_werror_default})

  add_library(orvix_warnings INTERFACE)
  target_compile_options(orvix_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wno-sign-conversion)
  if(ORVIX_WERROR)
    target_compile_options(orvix_warnings INTERFACE -Werror)
  endif()
endif()
