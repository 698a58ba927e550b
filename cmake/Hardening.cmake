# What dpkg-buildflags gives every Debian package with hardening=+all, for every build that can
# ship (the release build and the package made from it): a stack protector, fortified C library
# calls, stack clash and control-flow protection, and a read-only relocation table bound at start
# (full RELRO). Sanitizer and fuzz builds are for finding faults, never shipped, and bring their
# own instrumentation, which fortified calls would hide from; they leave these out.
option(TAMRIX_HARDEN "Build with Debian's hardening flags (not in sanitizer or fuzz builds)" ON)
if(TAMRIX_HARDEN AND NOT TAMRIX_SANITIZE AND NOT TAMRIX_TSAN AND NOT TAMRIX_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
  # _FORTIFY_SOURCE works only with optimisation: an -O0 (Debug) build would warn about it.
  add_compile_options(-U_FORTIFY_SOURCE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
