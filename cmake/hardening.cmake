# Release builds carry Debian's hardening (dpkg-buildflags with
# hardening=+all): fortified libc calls, stack protector and clash
# protection, control-flow protection, PIE and an immediately bound,
# read-only relocation table. The mingw build gets what PE offers: ASLR
# with a 64-bit address space and a non-executable stack and heap. Debug and
# sanitizer builds stay as they are (fortification needs optimisation, and
# the sanitizers check more).
if(MSVC)
  return()  # its linker sets /DYNAMICBASE, /NXCOMPAT and /HIGHENTROPYVA
endif()
set(release $<CONFIG:Release>)
if(WIN32)
  add_link_options($<${release}:LINKER:--dynamicbase,--nxcompat,--high-entropy-va>)
  return()
endif()
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_definitions($<${release}:_FORTIFY_SOURCE=2>)
add_compile_options($<${release}:-fstack-protector-strong>
  $<${release}:-fstack-clash-protection> $<${release}:-fcf-protection>)
add_link_options($<${release}:LINKER:-z,relro,-z,now>)
