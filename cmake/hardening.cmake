# The hardening that release builds (TESSARY_RELEASE: `make release`, `make deb`) ship with, for every
# object and program of the build; packaging/tests/hardening.mjs checks it on what technicians install.
#
# - Linux, as Debian builds its own programs (dpkg-buildflags with BIND_NOW): a position-independent
#   executable, so that its addresses differ at every start; the stack protector on every function with an
#   array or a local whose address is taken; the checked forms of the C library's buffer functions
#   (_FORTIFY_SOURCE, which needs the optimiser that release builds have); relocations read-only once they
#   are resolved, all of them at start (full RELRO); and a stack that cannot run code.
# - Windows (Tessary.exe): addresses chosen anew at every start (ASLR) anywhere in the 64-bit range, data
#   pages that cannot run (DEP), and the stack protector. Binutils sets the three header flags by default
#   today; they are asked for all the same, so that another toolchain cannot drop them unseen.
#
# The other builds (tests, sanitizers, benchmarks) keep the compiler's defaults: _FORTIFY_SOURCE would get
# in the way of AddressSanitizer, which checks the same calls more strictly.
if(NOT TESSARY_RELEASE)
  return()
endif()

add_compile_options(-fstack-protector-strong)
# With -static the driver links the protector's runtime (libssp on MinGW) only when it sees the option.
add_link_options(-fstack-protector-strong)

if(WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
else()
  # A definition the compiler brings of its own (some distributions' do) would clash with ours.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
