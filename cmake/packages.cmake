# Libraries come from Debian packages (scripts/packages.txt). Where the
# configure step misses one that a target needs, it records the package and
# goes on, so that one run names every missing package; at the end the step
# stops with them all (kestrel_stop_if_packages_missing). No target is ever
# left out because a library is missing. What a configuration leaves out by
# choice (the 32-bit build has no replay or live command) it says with kestrel_leave_out.

# PACKAGE provides what WHAT needs.
function(kestrel_missing_package package what)
  set_property(GLOBAL APPEND PROPERTY KESTREL_MISSING_PACKAGES ${package})
  set_property(GLOBAL APPEND PROPERTY KESTREL_MISSING_PACKAGE_USES "  ${package}: ${what}")
endfunction()

# A configuration's deliberate choice, stated on every configure.
function(kestrel_leave_out what why)
  message(STATUS "Not built in this configuration: ${what} (${why})")
endfunction()

function(kestrel_stop_if_packages_missing)
  get_property(packages GLOBAL PROPERTY KESTREL_MISSING_PACKAGES)
  if(NOT packages)
    return()
  endif()
  get_property(uses GLOBAL PROPERTY KESTREL_MISSING_PACKAGE_USES)
  list(REMOVE_DUPLICATES packages)
  list(SORT uses)
  list(JOIN packages " " package_line)
  list(JOIN uses "\n" use_lines)
  message(FATAL_ERROR "Missing Debian packages:\n${use_lines}\n"
                      "Install them (scripts/test.sh and scripts/demo.sh do this), for instance with:\n"
                      "  apt-get install --no-install-recommends ${package_line}")
endfunction()
